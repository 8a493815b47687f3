// Renders a byte count as "%.2f %s" in B, KB, MB or GB (powers of 1024).
#ifndef LAUNCHER_UI_FORMATSIZE_H
#define LAUNCHER_UI_FORMATSIZE_H

#include <Ice/Config.h>
#include <wx/string.h>

wxString FormatSize(Ice::Long bytes);

#endif
