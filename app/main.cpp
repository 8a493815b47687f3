// Entry point: answers --help and --version as any command-line program
// does, then keeps the process's arguments, in UTF-8, for Ice before the GUI
// library takes over.
#include "app/PatchApp.h"
#include "app/StderrLog.h"
#include "platform/Platform.h"

#include <wx/debug.h>
#include <wx/init.h>

#include <cstring>
#include <iostream>

namespace
{
const char* const kHelp =
    "Usage: launcher [--NAME=VALUE ...]\n"
    "\n"
    "Starts the application that start.xml, in the working folder, names\n"
    "(<start_prog>), then brings its files up to date from the patch server it\n"
    "names (<server>): when the server has newer files it asks, and on Yes asks\n"
    "the application to quit, downloads into the data folder and starts its\n"
    "update script (up.bat there) once the application has ended.\n"
    "\n"
    "Every option is an Ice property, for example:\n"
    "  --IcePatch2.Directory=DIR        the data folder (default: update)\n"
    "  --IcePatch2.Thorough=1           checksum every local file first (a repair)\n"
    "  --IcePatch2Client.Proxy=PROXY    the patch server, in place of start.xml's\n"
    "  --Launcher.PrepareTimeout=MS     how long the server may take before the\n"
    "                                   question (default 120000)\n"
    "  --Ice.Config=FILE                more properties from a file\n"
    "  --help                           this text\n"
    "  --version                        the launcher's version\n"
    "\n"
    "What it did and what failed is in launcher.log in the data folder (or, where\n"
    "that folder cannot be written, in the player's own folder for the launcher).\n";
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--version") == 0)
        {
            std::cout << "launcher " LAUNCHER_VERSION << std::endl;
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::cout << kHelp;
            return 0;
        }
    }
    // A failed check inside the GUI library must not stop a player with a
    // developer's dialog in a release build.
    wxDISABLE_ASSERTS_IN_RELEASE_BUILD();
    StderrLog log;
    PatchApp::SetStderrLog(&log);
    PatchApp::SetCommandLine(platform::CommandLine(argc, argv));
    return wxEntry(argc, argv);
}
