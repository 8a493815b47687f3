// The status bar keeps its three controls inside their fields.
#include "WindowFixture.h"

#include <memory>
#include <vector>

namespace
{
using GaugeStatusBarTest = WindowFixture;

// Each control covers its field less 2 pixels on every side.
void ExpectChildrenInsetInFields(GaugeStatusBar& bar)
{
    // The order matters: a control's index here is the number of the field it must sit in, so the
    // message goes with field 0, the gauge with 1 and the percentage with 2.
    wxWindow* const children[] = {bar.GetMessageText(), bar.GetGauge(), bar.GetPercentText()};
    for (int field = 0; field < 3; ++field)
    {
        wxRect rect;
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // carries on with its own checks.
        ASSERT_TRUE(bar.GetFieldRect(field, rect));
        // A field at (50, 0) of 100 by 20 pixels expects a control at (52, 2) of 96 by 16: the
        // width and height lose 4 because both sides are inset.
        const wxRect expected(rect.x + 2, rect.y + 2, rect.width - 4, rect.height - 4);
        EXPECT_EQ(children[field]->GetRect(), expected) << "field " << field;
    }
}

TEST_F(GaugeStatusBarTest, ChildrenSitInTheirFieldsBeforeAndAfterWidening)
{
    ShowFrame();
    GaugeStatusBar& bar = Bar();
    ASSERT_EQ(Frame().GetStatusBar(), &bar);
    ASSERT_EQ(bar.GetFieldsCount(), 3);
    ExpectChildrenInsetInFields(bar);
    // The variable field takes what the two fixed ones leave.
    EXPECT_GT(bar.GetGauge()->GetSize().x, 10);

    const wxSize message = bar.GetMessageText()->GetSize();
    const wxSize gauge = bar.GetGauge()->GetSize();
    const wxSize percent = bar.GetPercentText()->GetSize();
    const int barWidth = bar.GetSize().x;
    // GetRight() is the last pixel inside the control, so this is one more than the gap: with a
    // bar of 300 and a control from 240, 50 wide, it is 300 - 289 = 11 for a gap of 10. The check
    // below measures the same way, so the two compare.
    const int percentToEdge = barWidth - bar.GetPercentText()->GetRect().GetRight();

    const int extra = 150;
    Frame().SetSize(Frame().GetSize().x + extra, Frame().GetSize().y);
    // A top-level window's new size takes effect only as events are handled, so the layout is
    // compared once the bar has its new width.
    ASSERT_TRUE(Settle([&] { return bar.GetSize().x == barWidth + extra; }));

    EXPECT_EQ(bar.GetSize().x, barWidth + extra);
    ExpectChildrenInsetInFields(bar);
    EXPECT_EQ(bar.GetMessageText()->GetSize(), message);
    EXPECT_EQ(bar.GetPercentText()->GetSize(), percent);
    // The gauge gets all of the extra width: one of 100 pixels must now have 250.
    EXPECT_EQ(bar.GetGauge()->GetSize(), wxSize(gauge.x + extra, gauge.y));
    EXPECT_EQ(bar.GetSize().x - bar.GetPercentText()->GetRect().GetRight(), percentToEdge)
        << "the percentage moves along with the right edge";
}

TEST_F(GaugeStatusBarTest, LongTextsChangeNoSize)
{
    ShowFrame();
    GaugeStatusBar& bar = Bar();
    const wxRect message = bar.GetMessageText()->GetRect();
    const wxRect percent = bar.GetPercentText()->GetRect();
    const wxRect gauge = bar.GetGauge()->GetRect();
    const wxSize frame = Frame().GetSize();

    bar.SetMessage(wxString('M', 300));
    bar.SetProgress(1234567890);

    // The labels hold the texts whole, so the unchanged sizes below are not due to a text that was
    // refused or shortened.
    EXPECT_EQ(bar.GetMessageText()->GetLabel(), wxString('M', 300));
    EXPECT_EQ(bar.GetPercentText()->GetLabel(), "1234567890%");
    EXPECT_EQ(bar.GetMessageText()->GetRect(), message);
    EXPECT_EQ(bar.GetPercentText()->GetRect(), percent);
    EXPECT_EQ(bar.GetGauge()->GetRect(), gauge);
    EXPECT_EQ(Frame().GetSize(), frame);
    ExpectChildrenInsetInFields(bar);
    // Even once GTK has had its say.
    Settle([] { return false; }, 100);
    // The condition above is never true, so its result is ignored. The rectangles are compared
    // again because a new label can lead to a resize that GTK carries out later.
    EXPECT_EQ(bar.GetMessageText()->GetRect(), message);
    EXPECT_EQ(bar.GetPercentText()->GetRect(), percent);
    EXPECT_EQ(Frame().GetSize(), frame);
}

// A frame exactly as wide as the bar's fitted width shows each fitted
// message whole beside the gauge's room, and each message fitted to have the
// bar alone whole in it; the bar is high enough for all of them.
TEST_F(GaugeStatusBarTest, FittedWidthHoldsEachMessageWhole)
{
    const struct
    {
        const char* name;
        std::vector<wxString> messages;
        std::vector<wxString> alone;
    } cases[] = {
        {"short messages", {"Ready...", "Completed"}, {}},
        {"a long message", {"Ready...", wxString('M', 40)}, {}},
        {"a long message alone", {"Ready..."}, {wxString('W', 70)}},
        {"both long", {wxString('M', 30)}, {"Ready...", wxString('W', 60)}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<wxFrame> frame(new wxFrame(nullptr, wxID_ANY, "bar", wxDefaultPosition, wxSize(300, 200),
                                                   wxCAPTION | wxRESIZE_BORDER));
        // The bar is a child of the frame and is destroyed with it, so it must not be deleted here
        // as well.
        GaugeStatusBar* const bar = new GaugeStatusBar(frame.get());
        frame->SetStatusBar(bar);
        bar->FitMessages(c.messages, c.alone);
        const int width = bar->GetFittedWidth();
        // The client size leaves out the frame's borders, so the bar gets exactly the fitted
        // width.
        frame->SetClientSize(width, 40);
        frame->Show(true);
        ASSERT_TRUE(Settle([&] { return frame->IsShownOnScreen() && bar->GetSize().x == width; }))
            << "bar " << bar->GetSize().x << ", fitted " << width;

        wxStaticText* const message = bar->GetMessageText();
        for (const wxString& text : c.messages)
        {
            bar->SetMessage(text);
            EXPECT_LE(message->GetTextExtent(text).x, message->GetSize().x) << text << " is cut";
            EXPECT_LE(message->GetTextExtent(text).y, message->GetSize().y) << text << " is cut below or above";
        }
        // Checked before the next loop, whose messages are fitted to have the bar alone, without
        // room for the gauge.
        EXPECT_GE(bar->GetGauge()->GetSize().x, GaugeStatusBar::kMinGaugeWidth) << "the gauge keeps room";
        for (const wxString& text : c.alone)
        {
            bar->SetMessageOnly(text);
            EXPECT_LE(message->GetTextExtent(text).x, message->GetSize().x) << text << " is cut";
            EXPECT_LE(message->GetTextExtent(text).y, message->GetSize().y) << text << " is cut below or above";
        }
        // Not at idle time: no event loop runs here.
        frame->Show(false);
    }
}

TEST_F(GaugeStatusBarTest, StartsReadyAtZero)
{
    GaugeStatusBar& bar = Bar();
    EXPECT_EQ(bar.GetMessageText()->GetLabel(), "Ready...");
    EXPECT_EQ(bar.GetGauge()->GetRange(), 100);
    EXPECT_EQ(bar.GetGauge()->GetValue(), 0);
    EXPECT_EQ(bar.GetPercentText()->GetLabel(), "0%");
}

TEST_F(GaugeStatusBarTest, ProgressSetsGaugeAndPercentage)
{
    GaugeStatusBar& bar = Bar();
    for (int percent : {100, 7, 7, 0, 42})
    {
        bar.SetProgress(percent);
        EXPECT_EQ(bar.GetGauge()->GetValue(), percent);
        EXPECT_EQ(bar.GetPercentText()->GetLabel(), wxString::Format("%d%%", percent));
    }
    // A literal, so that the check does not rest on wxString::Format alone.
    EXPECT_EQ(bar.GetPercentText()->GetLabel(), "42%");

    // Outside the range the text tells the value and the gauge stays within.
    bar.SetProgress(250);
    EXPECT_EQ(bar.GetPercentText()->GetLabel(), "250%");
    EXPECT_EQ(bar.GetGauge()->GetValue(), 100);
    bar.SetProgress(-3);
    EXPECT_EQ(bar.GetPercentText()->GetLabel(), "-3%");
    // The gauge stood at 100 after the previous call, so 0 shows that it moved to the lower end
    // and was not just left as it was.
    EXPECT_EQ(bar.GetGauge()->GetValue(), 0);
}
} // namespace
