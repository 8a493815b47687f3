// A hidden progress window wired to a communicator, for whole patch runs.
#ifndef LAUNCHER_TESTS_PATCHRUNFIXTURE_H
#define LAUNCHER_TESTS_PATCHRUNFIXTURE_H

#include "patch/GaugeStatusBar.h"
#include "patch/PatchFrame.h"
#include "support/TempDir.h"
#include "support/TestDialogHook.h"

#include <gtest/gtest.h>
#include <wx/wx.h>

#include <map>
#include <string>

// Builds one hidden progress window at a time on its own Ice communicator, so that a test can
// drive a whole patch run and then read the window's labels. NewFrame closes the previous pair
// before it makes the next, so a reference it returned earlier dangles after a second call. The
// dialog hook is shared by the whole process and is therefore reset before and after each test.
class PatchRunFixture : public ::testing::Test
{
protected:
    void SetUp() override { TestDialogHook::Instance().Reset(); }

    void TearDown() override
    {
        TestDialogHook::Instance().Reset();
        CloseFrame();
    }

    std::string DataDir() const { return m_work / "update"; }

    // A hidden progress window whose communicator points at `proxy`.
    PatchFrame& NewFrame(const std::string& proxy, const std::map<std::string, std::string>& extra = {})
    {
        CloseFrame();
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Ice.Warn.Connections", "0");
        init.properties->setProperty("IcePatch2Client.Proxy", proxy);
        init.properties->setProperty("IcePatch2Client.Directory", DataDir());
        // These go in last, so an entry here replaces a default of the same name, as when a test
        // passes its own IcePatch2Client.Directory.
        for (const auto& [name, value] : extra)
            init.properties->setProperty(name, value);
        m_communicator = Ice::initialize(init);
        m_frame = new PatchFrame("Update...", wxDefaultPosition, wxSize(300, 200),
                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
        m_frame->SetCommunicator(m_communicator);
        return *m_frame;
    }

    // Status message, gauge and the three value texts, for the idle look.
    void ExpectIdleLook(PatchFrame& frame)
    {
        EXPECT_EQ(frame.GetGaugeStatusBar()->GetMessageText()->GetLabel(), "Ready...");
        EXPECT_EQ(frame.GetGaugeStatusBar()->GetGauge()->GetValue(), 0);
        EXPECT_EQ(frame.GetCurrentFileText()->GetLabel(), "");
        EXPECT_EQ(frame.GetReceivedText()->GetLabel(), "");
        EXPECT_EQ(frame.GetRateText()->GetLabel(), "");
    }

    void CloseFrame()
    {
        // The window goes before the communicator it was given. Both members are cleared, so a
        // second call, or one before any NewFrame, does nothing.
        delete m_frame;
        m_frame = nullptr;
        if (m_communicator)
            m_communicator->destroy();
        m_communicator = nullptr;
    }

    TempDir m_work;
    Ice::CommunicatorPtr m_communicator;
    PatchFrame* m_frame = nullptr;
};

#endif
