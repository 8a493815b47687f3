// Test main for everything that needs the GUI library: initialises it once,
// on a display of the tests' own (never the one in $DISPLAY), with the
// application object the program links (the launcher's own in the app
// tests, a plain one elsewhere).
#include "support/TestDialogHook.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
bool ListingOnly(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}
}

// A failed check inside the GUI library fails the running test instead of
// waiting for someone to answer its dialog.
static void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << function.utf8_string() << ": "
                                          << condition.utf8_string() << " " << message.utf8_string();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (ListingOnly(argc, argv))
        return RUN_ALL_TESTS();

    VirtualDisplay display;
    std::string error;
    if (!display.Start(error))
    {
        std::fprintf(stderr, "no display of the tests' own: %s\n", error.c_str());
        return 1;
    }
    if (!wxApp::GetInitializerFunction())
        wxApp::SetInstance(new wxApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv))
    {
        std::fprintf(stderr, "cannot initialise the GUI library (DISPLAY=%s)\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    TestDialogHook::Instance().Register();
    const int result = RUN_ALL_TESTS();
    TestDialogHook::Instance().Unregister();
    wxEntryCleanup();
    return result;
}
