#include "ui/FormatSize.h"

#include <cstdio>
#include <iterator>

wxString FormatSize(Ice::Long bytes)
{
    const double count = static_cast<double>(bytes);
    // Exact powers of two: the products carry no rounding of their own.
    const struct
    {
        double scale;
        const char* unit;
    } units[] = {
        {1.0 / 1073741824.0, "GB"},
        {1.0 / 1048576.0, "MB"},
        {1.0 / 1024.0, "KB"},
        {1.0, "B"},
    };
    // Bytes for whatever is smaller than a kilobyte, zero and below included.
    auto chosen = std::end(units) - 1;
    for (auto candidate = std::begin(units); candidate != chosen; ++candidate)
        if (count * candidate->scale >= 1)
        {
            chosen = candidate;
            break;
        }
    // The C library's formatting, as wxString::Format's, in the locale's
    // encoding, several times faster.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", count * chosen->scale, chosen->unit);
    return wxString(text, wxConvLibc);
}
