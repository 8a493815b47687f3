#include "ui/FormatSize.h"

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
    for (const auto& candidate : units)
    {
        const double value = count * candidate.scale;
        if (value >= 1)
            return wxString::Format("%.2f %s", value, candidate.unit);
    }
    return wxString::Format("%.2f %s", count, "B");
}
