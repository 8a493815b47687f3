// Entry point: keeps the process's arguments, in UTF-8, for Ice before the
// GUI library takes over.
#include "app/PatchApp.h"
#include "app/StderrLog.h"
#include "platform/Platform.h"

#include <wx/debug.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    // A failed check inside the GUI library must not stop a player with a
    // developer's dialog in a release build.
    wxDISABLE_ASSERTS_IN_RELEASE_BUILD();
    StderrLog log;
    PatchApp::SetStderrLog(&log);
    PatchApp::SetCommandLine(platform::CommandLine(argc, argv));
    return wxEntry(argc, argv);
}
