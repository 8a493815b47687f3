// The launcher's own start and stop of the application, as the update
// question uses them: the outcome of the quit request goes to the status
// log of the top window.
#include "app/PatchApp.h"
#include "support/SampleAppRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include <csignal>

namespace
{
TEST(StopTargetTest, LoggedOnTopWindow)
{
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Update...");
    frame->CreateStatusBar();
    wxTheApp->SetTopWindow(frame);

    TempDir dir;
    const std::string record = dir / "record";
    wxSetEnv("SAMPLE_APP_RECORD", wxString::FromUTF8(record));
    wxGetApp().StartTarget(SAMPLE_APP_BINARY);
    wxUnsetEnv("SAMPLE_APP_RECORD");
    SampleAppRecord started;
    ASSERT_TRUE(started.Load(record)) << "the sample application did not start";
    const long pid = wxGetApp().GetTargetPid();
    ASSERT_EQ(started.pid, pid);

    wxGetApp().StopTarget();

    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), wxString::Format("Process %ld killed with signal 15.", pid));
    EXPECT_FALSE(ProcessAlive(pid));
    SampleAppRecord ended;
    ended.Load(record);
    EXPECT_EQ(ended.ended, "quit");
    if (ProcessAlive(pid))
        kill(static_cast<pid_t>(pid), SIGKILL);
    wxTheApp->SetTopWindow(nullptr);
    delete frame;
}
} // namespace
