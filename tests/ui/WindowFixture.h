// A fresh progress window for each test, destroyed afterwards, with every
// message box answered by the test dialog hook.
#ifndef LAUNCHER_TESTS_WINDOW_WINDOWFIXTURE_H
#define LAUNCHER_TESTS_WINDOW_WINDOWFIXTURE_H

#include "platform/Platform.h"
#include "support/SampleAppRecord.h"
#include "support/TempDir.h"
#include "support/TestDialogHook.h"
#include "ui/GaugeStatusBar.h"
#include "ui/PatchFrame.h"

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/wx.h>

#include <csignal>
#include <memory>

// Lets GTK do what is pending (size allocation, exposure, configure
// notifications) as a running main loop would, until `done` holds or the
// time is up. No idle time runs; key presses and mouse buttons only with
// `userInput`. Returns done().
template <typename Done>
bool Settle(Done done, long timeoutMs = 3000, bool userInput = false)
{
    const wxLongLong deadline = wxGetLocalTimeMillis() + timeoutMs;
    for (;;)
    {
        {
            wxEventLoopGuarantor loop;
            wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_UI |
                                                   (userInput ? wxEVT_CATEGORY_USER_INPUT : 0));
        }
        if (done())
            return true;
        if (wxGetLocalTimeMillis() >= deadline)
            return false;
        wxMilliSleep(2);
    }
}

// Texts as the launcher shows them on a Simplified Chinese system: the
// locale and the catalog from the build tree, for as long as this lives.
class ChineseTexts
{
public:
    // False when this system cannot run the locale; a missing catalog fails
    // the test.
    bool Use()
    {
        wxLogNull noWarningsForMissingCatalogs;
        if (!wxLocale::IsAvailable(wxLANGUAGE_CHINESE_SIMPLIFIED))
            return false;
        wxLocale::AddCatalogLookupPathPrefix(BUILD_DIR "/share/locale");
        m_locale.reset(new wxLocale);
        m_locale->Init(wxLANGUAGE_CHINESE_SIMPLIFIED, wxLOCALE_LOAD_DEFAULT);
        EXPECT_TRUE(m_locale->AddCatalog("language_cn")) << "no catalog below " BUILD_DIR "/share/locale";
        return true;
    }

private:
    std::unique_ptr<wxLocale> m_locale;
};

class WindowFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestDialogHook::Instance().Reset();
        m_frame = new PatchFrame("Update...", wxDefaultPosition, wxSize(300, 200),
                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    }

    void TearDown() override
    {
        TestDialogHook::Instance().Reset();
        // Deleted at once, not at idle time: no event loop runs here, and the
        // status log must find this test's window as the only one.
        delete m_frame;
        m_frame = nullptr;
    }

    PatchFrame& Frame() { return *m_frame; }

    // Shows the window and waits until GTK has laid it out: the status bar
    // spans the whole width of the window.
    void ShowFrame()
    {
        Frame().Show(true);
        ASSERT_TRUE(Settle([this] {
            return Frame().IsShownOnScreen() && Bar().GetSize().x == Frame().GetClientSize().x;
        })) << "bar " << Bar().GetSize().x << " client " << Frame().GetClientSize().x;
    }
    GaugeStatusBar& Bar() { return *m_frame->GetGaugeStatusBar(); }

    PatchFrame* m_frame = nullptr;
};

// The window plus the sample application launched the way the launcher
// launches its application, and asked to quit at the user's consent the way
// the launcher asks it, so a consent to update really stops something.
class LaunchedAppFixture : public WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        const std::string record = m_appDir / "record";
        wxSetEnv("SAMPLE_APP_RECORD", wxString::FromUTF8(record));
        const long launched = wxExecute(SAMPLE_APP_BINARY, wxEXEC_ASYNC, nullptr);
        platform::HoldProcess(launched);
        wxUnsetEnv("SAMPLE_APP_RECORD");
        SampleAppRecord started;
        ASSERT_TRUE(started.Load(record)) << "the sample application did not start";
        m_pid = started.pid;
        ASSERT_EQ(m_pid, launched);
        ASSERT_TRUE(ProcessAlive(m_pid));
        Frame().SetStopTarget([this] {
            ++m_stopRequests;
            platform::RequestQuit(m_pid);
        });
    }

    void TearDown() override
    {
        if (m_pid > 0 && ProcessAlive(m_pid))
            kill(static_cast<pid_t>(m_pid), SIGKILL);
        WindowFixture::TearDown();
    }

    SampleAppRecord Record() const
    {
        SampleAppRecord record;
        record.Load(m_appDir / "record");
        return record;
    }

    // Answers the update question with Yes: the window shows.
    void Consent(const std::string& path = "dir/first.bin", Ice::Long updated = 0, Ice::Long total = 1000000)
    {
        TestDialogHook::Instance().Answer(wxID_YES);
        ASSERT_TRUE(Frame().OnPatchStart(path, 1000, updated, total));
        ASSERT_TRUE(Frame().IsShown());
    }

    TempDir m_appDir;
    long m_pid = 0;
    int m_stopRequests = 0;
};

#endif
