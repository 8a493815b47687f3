// Texts that must show whole, in the default font, in English and with the
// Chinese catalog, at the window's smallest size: the labels of the
// information rows (one width for all three, at least 80 pixels and enough
// for the longest), the status messages shown while the window is up, and
// the amounts and rates at their longest.
#include "WindowFixture.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
const char* const kLabels[] = {"Current file:", "Received:", "Transfer rate:"};
const char* const kMessages[] = {" Patching...", " Finishing...", "Completed", "Ready..."};

IceUtil::Time g_now = IceUtil::Time::seconds(1000000);
IceUtil::Time FakeClock()
{
    return g_now;
}

// The text of `control` fits it, in width and in height.
void ExpectWhole(wxStaticText* control, const wxString& text)
{
    const wxSize extent = control->GetTextExtent(text);
    const wxSize room = control->GetClientSize();
    EXPECT_LE(extent.x, room.x) << text.utf8_string() << " is cut";
    EXPECT_LE(extent.y, room.y) << text.utf8_string() << " is cut below or above";
}

void ExpectWhole(wxStaticText* control)
{
    ExpectWhole(control, control->GetLabel());
}

// The panel's texts that show a row label, in row order.
std::vector<wxStaticText*> RowLabels(PatchFrame& frame)
{
    std::vector<wxStaticText*> found;
    wxWindow* const panel = frame.GetCurrentFileText()->GetParent();
    for (const char* label : kLabels)
        for (wxWindow* child : panel->GetChildren())
        {
            wxStaticText* const text = dynamic_cast<wxStaticText*>(child);
            if (text && text->GetLabel() == wxGetTranslation(label))
                found.push_back(text);
        }
    return found;
}

void ExpectWholeLabels(PatchFrame& frame)
{
    const std::vector<wxStaticText*> labels = RowLabels(frame);
    ASSERT_EQ(labels.size(), 3u);
    const int width = labels[0]->GetSize().x;
    EXPECT_GE(width, 80);
    int longest = 0;
    for (wxStaticText* label : labels)
    {
        const int extent = label->GetTextExtent(label->GetLabel()).x;
        longest = std::max(longest, extent);
        EXPECT_LE(extent, label->GetSize().x) << label->GetLabel().utf8_string() << " is cut";
        EXPECT_EQ(label->GetSize().x, width) << label->GetLabel().utf8_string();
        EXPECT_TRUE(label->HasFlag(wxALIGN_RIGHT));
        // Still to the left of its value.
        EXPECT_LT(label->GetRect().GetRight(), frame.GetCurrentFileText()->GetRect().GetLeft());
    }
    EXPECT_TRUE(width == 80 || width == longest) << "no wider than needed: " << width << ", longest " << longest;
}

void ExpectWholeMessages(PatchFrame& frame)
{
    GaugeStatusBar& bar = *frame.GetGaugeStatusBar();
    wxStaticText* const message = bar.GetMessageText();
    for (const char* text : kMessages)
        ExpectWhole(message, wxGetTranslation(text));
    EXPECT_GE(bar.GetGauge()->GetSize().x, 40) << "the gauge keeps room";
}

void ExpectWholeTexts(PatchFrame& frame)
{
    ExpectWholeLabels(frame);
    ExpectWholeMessages(frame);
}

// The received amount and the rate at their longest in each unit (four
// digits before the point), each as the operations of a run leave it; then
// the status that has the bar to itself. The window is shown at its
// smallest.
void ExpectWholeValuesAndWaiting(PatchFrame& frame)
{
    const Ice::Long terabyte = 1099511627776;
    const struct
    {
        const char* name;
        Ice::Long updated;
        Ice::Long total;
        Ice::Long ms; // since the Yes
        const char* received;
        const char* rate;
    } cases[] = {
        {"the start", 0, terabyte - 1, 0, " 0.00 B / 1024.00 GB", " 0.0 KB/s"},
        {"bytes", 1023, 1023, 1000, " 1023.00 B / 1023.00 B", " 1023.00 B/s"},
        {"kilobytes", 1048575, terabyte - 1, 100, " 1024.00 KB / 1024.00 GB", " 0.0 KB/s"},
        {"megabytes", 1073741823, terabyte - 1, 1000, " 1024.00 MB / 1024.00 GB", " 1024.00 MB/s"},
        {"gigabytes", 1099500000000, 1099500000000, 1000, " 1023.99 GB / 1023.99 GB", " 1023.99 GB/s"},
        {"all but a terabyte", terabyte - 1, terabyte - 1, 1000, " 1024.00 GB / 1024.00 GB", " 1024.00 GB/s"},
    };
    frame.SetClock(FakeClock);
    const wxSize smallest = frame.GetSize();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        frame.ShowReady();
        TestDialogHook::Instance().Answer(wxID_YES);
        ASSERT_TRUE(frame.OnPatchStart("a.bin", 1, 0, c.total));
        g_now += IceUtil::Time::milliSeconds(c.ms);
        ASSERT_TRUE(frame.OnPatchProgress(0, 0, c.updated, c.total));
        EXPECT_EQ(frame.GetSize(), smallest);
        EXPECT_EQ(frame.GetReceivedText()->GetLabel().utf8_string(), c.received);
        ExpectWhole(frame.GetReceivedText());
        EXPECT_EQ(frame.GetRateText()->GetLabel(), wxGetTranslation(c.rate));
        ExpectWhole(frame.GetRateText());
        ExpectWhole(frame.GetGaugeStatusBar()->GetMessageText());
        ExpectWhole(frame.GetGaugeStatusBar()->GetPercentText());
    }

    // The application is slow to quit.
    EXPECT_FALSE(frame.WaitUntilEnded([] { return false; }, std::chrono::milliseconds(0)));
    Settle([] { return false; }, 100);
    wxStaticText* const message = frame.GetGaugeStatusBar()->GetMessageText();
    EXPECT_EQ(message->GetLabel(), wxGetTranslation(" Waiting for the application..."));
    ExpectWhole(message);
    EXPECT_EQ(frame.GetSize(), smallest);
}

// Shows the window and tries to make it smaller than it can be.
void ShowAtTheSmallestSize(PatchFrame& frame)
{
    frame.Show(true);
    frame.SetSize(10, 10);
    ASSERT_TRUE(Settle([&frame] {
        return frame.IsShownOnScreen() && frame.GetGaugeStatusBar()->GetSize().x == frame.GetClientSize().x;
    }));
    Settle([] { return false; }, 100);
    EXPECT_EQ(frame.GetSize(), frame.GetMinSize());
}

class TextWidthTest : public WindowFixture
{
};

TEST_F(TextWidthTest, EnglishTextsAreWhole)
{
    ExpectWholeTexts(Frame());
    // Also once the window is on the screen, with its real fonts.
    ShowFrame();
    ExpectWholeTexts(Frame());
}

TEST_F(TextWidthTest, EnglishValuesAndWaitingAreWhole)
{
    ShowAtTheSmallestSize(Frame());
    ExpectWholeValuesAndWaiting(Frame());
}

TEST_F(TextWidthTest, ChineseTextsAreWhole)
{
    ChineseTexts chinese;
    if (!chinese.Use())
        GTEST_SKIP() << "the zh_CN.UTF-8 locale is not installed";
    // A window made under the locale, as the launcher makes it.
    delete m_frame;
    m_frame = new PatchFrame("Update...", wxDefaultPosition, wxSize(300, 200),
                             wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    EXPECT_EQ(wxGetTranslation(kLabels[2]).utf8_string(), "\xe4\xbc\xa0\xe8\xbe\x93\xe9\x80\x9f\xe5\xba\xa6\xef\xbc\x9a")
        << "the catalog is in use";
    ExpectWholeTexts(Frame());
    ShowFrame();
    ExpectWholeTexts(Frame());
    ShowAtTheSmallestSize(Frame());
    ExpectWholeValuesAndWaiting(Frame());

    // The window goes before the locale does.
    delete m_frame;
    m_frame = nullptr;
}
} // namespace
