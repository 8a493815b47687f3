// Entry point: keeps the C runtime's own argument vector for Ice before the
// GUI library takes over.
#include "app/PatchApp.h"

#include <wx/init.h>

int main(int argc, char** argv)
{
    PatchApp::SetCommandLine(argc, argv);
    return wxEntry(argc, argv);
}
