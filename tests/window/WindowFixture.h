// A fresh progress window for each test, destroyed afterwards, with every
// message box answered by the test dialog hook.
#ifndef LAUNCHER_TESTS_WINDOW_WINDOWFIXTURE_H
#define LAUNCHER_TESTS_WINDOW_WINDOWFIXTURE_H

#include "patch/GaugeStatusBar.h"
#include "patch/PatchFrame.h"
#include "support/TestDialogHook.h"

#include <gtest/gtest.h>
#include <wx/wx.h>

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
    GaugeStatusBar& Bar() { return *m_frame->GetGaugeStatusBar(); }

    PatchFrame* m_frame = nullptr;
};

#endif
