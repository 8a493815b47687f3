#include "ui/FormatSize.h"

#include <cstdio>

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
    };
    double value = count;
    const char* unit = "B";
    for (const auto& candidate : units)
    {
        if (count * candidate.scale >= 1)
        {
            value = count * candidate.scale;
            unit = candidate.unit;
            break;
        }
    }
    // The C library's formatting, as wxString::Format's, in the locale's
    // encoding; several times faster, and a small-file download formats a
    // few sizes per file.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, unit);
    return wxString(text, wxConvLibc);
}
