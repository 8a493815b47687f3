// The progress window as it is built: icon, controls, fitted size, centring
// and how it grows.
#include "WindowFixture.h"

#include "ui/FrameIcon.h"

#include <wx/display.h>
#include <wx/statbox.h>

#include <vector>

namespace
{
using PatchFrameLayoutTest = WindowFixture;

// The icon as drawn: one run of equal colour per entry, row ranges first.
struct Run
{
    // Both column bounds are inclusive, so {0, 31} is a full row of 32 pixels and {7, 7} a single
    // pixel.
    int firstColumn;
    int lastColumn;
    const char* colour;
};
struct Rows
{
    // Inclusive as well: {1, 7} stands for seven rows, each drawn with the same runs.
    int firstRow;
    int lastRow;
    std::vector<Run> runs;
};

// The row ranges must cover rows 0 to 31 and the runs of each entry columns 0 to 31, with no gap
// or overlap. ExpectedIcon() counts the pixels and reports a break of this rule as a test failure.
const std::vector<Rows>& IconTable()
{
    static const std::vector<Rows> table = {
        {0, 0, {{0, 31, "black"}}},
        {1, 7, {{0, 0, "black"}, {1, 6, "red"}, {7, 7, "black"}, {8, 30, "white"}, {31, 31, "black"}}},
        {8, 8, {{0, 31, "black"}}},
        {9, 13,
         {{0, 0, "black"}, {1, 6, "white"}, {7, 7, "black"}, {8, 25, "white"}, {26, 26, "black"},
          {27, 30, "blue"}, {31, 31, "black"}}},
        {14, 14, {{0, 0, "black"}, {1, 6, "white"}, {7, 7, "black"}, {8, 25, "white"}, {26, 31, "black"}}},
        {15, 23,
         {{0, 0, "black"}, {1, 6, "white"}, {7, 7, "black"}, {8, 25, "white"}, {26, 26, "black"},
          {27, 30, "white"}, {31, 31, "black"}}},
        {24, 24, {{0, 0, "black"}, {1, 6, "white"}, {7, 26, "black"}, {27, 30, "white"}, {31, 31, "black"}}},
        {25, 30,
         {{0, 0, "black"}, {1, 6, "white"}, {7, 7, "black"}, {8, 19, "yellow"}, {20, 20, "black"},
          {21, 25, "green"}, {26, 26, "black"}, {27, 30, "white"}, {31, 31, "black"}}},
        {31, 31, {{0, 31, "black"}}},
    };
    return table;
}

// Maps the table's colour words to exact RGB values. A word not listed here fails the running test
// without stopping it, so a new colour in the table needs a line here too.
wxColour Named(const std::string& name)
{
    if (name == "black")
        return wxColour(0, 0, 0);
    if (name == "white")
        return wxColour(255, 255, 255);
    if (name == "red")
        return wxColour(255, 0, 0);
    if (name == "blue")
        return wxColour(0, 0, 255);
    if (name == "yellow")
        return wxColour(255, 255, 0);
    if (name == "green")
        return wxColour(0, 0xbf, 0);
    ADD_FAILURE() << "no colour " << name;
    return wxColour();
}

// The 32 x 32 picture the table describes; every pixel is set exactly once.
wxImage ExpectedIcon()
{
    wxImage image(32, 32);
    // Counts how often each pixel is set, row by row: pixel x,y is entry y * 32 + x.
    std::vector<int> written(32 * 32, 0);
    for (const Rows& rows : IconTable())
        for (int y = rows.firstRow; y <= rows.lastRow; ++y)
            for (const Run& run : rows.runs)
                for (int x = run.firstColumn; x <= run.lastColumn; ++x)
                {
                    const wxColour colour = Named(run.colour);
                    image.SetRGB(x, y, colour.Red(), colour.Green(), colour.Blue());
                    ++written[y * 32 + x];
                }
    // A count of 0 is a gap in the table, 2 or more an overlap. The index is turned back for the
    // message: entry 70 is column 70 % 32 = 6 of row 70 / 32 = 2.
    for (int i = 0; i < 32 * 32; ++i)
        EXPECT_EQ(written[i], 1) << "table covers pixel " << i % 32 << "," << i / 32 << " " << written[i] << " times";
    return image;
}

// The ASSERT lines leave only this helper, not the test that calls it, so one bad picture does not
// keep the caller from comparing the next.
void ExpectSamePixels(const wxImage& actual, const wxImage& expected, const char* what)
{
    ASSERT_TRUE(actual.IsOk()) << what;
    // The loops below run over the expected size and read both images at the same place, so a
    // smaller actual image must not get that far.
    ASSERT_EQ(actual.GetSize(), expected.GetSize()) << what;
    EXPECT_FALSE(actual.HasMask()) << what << ": no colour is transparent";
    // An alpha channel may be present if the top left pixel, the only one sampled here, is fully
    // opaque.
    EXPECT_FALSE(actual.HasAlpha() && actual.GetAlpha(0, 0) != 255) << what;
    int wrong = 0;
    for (int y = 0; y < expected.GetHeight(); ++y)
        for (int x = 0; x < expected.GetWidth(); ++x)
        {
            const wxColour a(actual.GetRed(x, y), actual.GetGreen(x, y), actual.GetBlue(x, y));
            const wxColour e(expected.GetRed(x, y), expected.GetGreen(x, y), expected.GetBlue(x, y));
            // The order matters: wrong is raised only after a difference is found, and for each
            // one. Only the first five are printed pixel by pixel, while the check after the loops
            // reports the full number.
            if (a != e && ++wrong <= 5)
                ADD_FAILURE() << what << " pixel " << x << "," << y << " is " << a.GetAsString(wxC2S_HTML_SYNTAX)
                              << ", expected " << e.GetAsString(wxC2S_HTML_SYNTAX);
        }
    EXPECT_EQ(wrong, 0) << what;
}

// The box is looked up among the siblings of the current file text, as the window has no getter
// for it in use here. The result is null if there is none, so callers assert before using it.
wxStaticBox* PanelBox(PatchFrame& frame)
{
    for (wxWindow* child : frame.GetCurrentFileText()->GetParent()->GetChildren())
        if (auto* box = dynamic_cast<wxStaticBox*>(child))
            return box;
    return nullptr;
}

// Returns the texts in the order of the panel's child list, which is the order they were added in.
// The tests rely on label and value alternating there: 0 and 1 are the first row, 2 and 3 the
// second.
std::vector<wxStaticText*> PanelTexts(PatchFrame& frame)
{
    std::vector<wxStaticText*> texts;
    for (wxWindow* child : frame.GetCurrentFileText()->GetParent()->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            texts.push_back(text);
    return texts;
}

TEST_F(PatchFrameLayoutTest, IconIsTheGridPicture)
{
    const wxImage expected = ExpectedIcon();

    const wxIcon icon = Frame().GetIcon();
    ASSERT_TRUE(icon.IsOk());
    wxBitmap bitmap;
    // An icon gives no access to its pixels, so it goes through a bitmap to an image.
    bitmap.CopyFromIcon(icon);
    ExpectSamePixels(bitmap.ConvertToImage(), expected, "frame icon");

    ExpectSamePixels(wxImage(frame_icon_xpm), expected, "XPM data");
    // The XPM header gives width, height, number of colours and characters per pixel. The six
    // colours are the six that Named() knows.
    EXPECT_STREQ(frame_icon_xpm[0], "32 32 6 1");
}

TEST_F(PatchFrameLayoutTest, HiddenFittedAndCentred)
{
    EXPECT_FALSE(Frame().IsShown());
    EXPECT_EQ(Frame().GetTitle(), "Update...");
    // The mask leaves other style bits out of the comparison. Minimize and maximize are in the
    // mask but not in the expected value, so they must be absent.
    EXPECT_EQ(Frame().GetWindowStyleFlag() & (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER |
                                              wxMINIMIZE_BOX | wxMAXIMIZE_BOX),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);

    const wxSize size = Frame().GetSize();
    EXPECT_NE(size, wxSize(300, 200));
    // The fitted size is the lower limit and there is no upper one, so the window can only grow.
    EXPECT_EQ(Frame().GetMinSize(), size);
    EXPECT_EQ(Frame().GetMaxSize(), wxDefaultSize);
    // The client area holds exactly the minimum of the panel's contents.
    wxWindow* const panel = Frame().GetCurrentFileText()->GetParent();
    EXPECT_EQ(Frame().GetClientSize(), panel->GetSizer()->GetMinSize());

    const wxRect screen = wxDisplay(&Frame()).GetClientArea();
    const wxPoint pos = Frame().GetPosition();
    // The leftover space is split in half. The tolerance of 1 allows for an odd leftover: 979
    // pixels give 489 here, and 490 passes too.
    EXPECT_NEAR(pos.x, screen.x + (screen.width - size.x) / 2, 1);
    EXPECT_NEAR(pos.y, screen.y + (screen.height - size.y) / 2, 1);

    // Value texts empty, status bar idle.
    EXPECT_EQ(Frame().GetCurrentFileText()->GetLabel(), "");
    EXPECT_EQ(Frame().GetReceivedText()->GetLabel(), "");
    EXPECT_EQ(Frame().GetRateText()->GetLabel(), "");
    EXPECT_EQ(Bar().GetMessageText()->GetLabel(), "Ready...");
    EXPECT_EQ(Bar().GetGauge()->GetValue(), 0);
    EXPECT_EQ(Bar().GetPercentText()->GetLabel(), "0%");
    EXPECT_FALSE(Frame().IsStarted());
}

TEST_F(PatchFrameLayoutTest, LabelsAndValues)
{
    // The box and six texts in three rows.
    wxStaticBox* const box = PanelBox(Frame());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetLabel(), "Patch Information");

    const std::vector<wxStaticText*> texts = PanelTexts(Frame());
    ASSERT_EQ(texts.size(), 6u);
    const wxString labels[] = {"Current file:", "Received:", "Transfer rate:"};
    wxStaticText* const values[] = {Frame().GetCurrentFileText(), Frame().GetReceivedText(), Frame().GetRateText()};
    // Row 1, for example, takes texts[2] as its label and texts[3] as its value.
    for (int row = 0; row < 3; ++row)
    {
        wxStaticText* const label = texts[2 * row];
        wxStaticText* const value = texts[2 * row + 1];
        EXPECT_EQ(label->GetLabel(), labels[row]);
        // Compares pointers: the getter must return the very control that stands in this row, not
        // just one with the same text.
        EXPECT_EQ(value, values[row]) << "row " << row;
        EXPECT_TRUE(label->HasFlag(wxALIGN_RIGHT));
        // Without this flag a static text resizes itself to each new label; LongValueChangesNoSize
        // depends on it.
        EXPECT_TRUE(value->HasFlag(wxST_NO_AUTORESIZE));
        EXPECT_TRUE(value->HasFlag(wxSTATIC_BORDER));
        EXPECT_EQ(label->GetSize().x, texts[0]->GetSize().x) << labels[row] << ": one width for the labels";
        EXPECT_GE(value->GetSize().x, 140) << "row " << row;
        EXPECT_EQ(value->GetSize().y, 20) << "row " << row;
        // Label and value share a line.
        EXPECT_NEAR(label->GetRect().GetBottom() + label->GetRect().GetTop(),
                    value->GetRect().GetBottom() + value->GetRect().GetTop(), 1)
            << "row " << row << " is centred vertically";
        EXPECT_LT(label->GetRect().GetRight(), value->GetRect().GetLeft());
    }
}

TEST_F(PatchFrameLayoutTest, CannotShrinkBelowTheFittedSize)
{
    const wxSize fitted = Frame().GetSize();
    // The window is still hidden here, so the limit must hold before the window is ever shown.
    Frame().SetSize(fitted.x - 60, fitted.y - 40);
    EXPECT_EQ(Frame().GetSize(), fitted);
    Frame().SetSize(10, 10);
    EXPECT_EQ(Frame().GetSize(), fitted);

    ShowFrame();
    Frame().SetSize(10, 10);
    // The condition never holds, so this waits out its time and gives a late resize from the X
    // server the chance to arrive before the size is checked.
    Settle([] { return false; }, 100);
    EXPECT_EQ(Frame().GetSize(), fitted);
}

TEST_F(PatchFrameLayoutTest, ExtraWidthGoesToTheValues)
{
    ShowFrame();
    const std::vector<wxStaticText*> texts = PanelTexts(Frame());
    ASSERT_EQ(texts.size(), 6u);
    // Copies of the rectangles, so they keep the old layout when the controls move.
    std::vector<wxRect> before;
    for (wxStaticText* text : texts)
        before.push_back(text->GetRect());
    ASSERT_NE(PanelBox(Frame()), nullptr);
    const wxRect box = PanelBox(Frame())->GetRect();

    const wxSize fitted = Frame().GetSize();
    const int extraWidth = 120;
    const int extraHeight = 70;
    Frame().SetSize(fitted.x + extraWidth, fitted.y + extraHeight);
    // A shown window is laid out when its resize events arrive, not by SetSize() itself. Entry 3
    // is the value of the second row, the received amount; once its width has changed, the new
    // layout has reached the panel.
    ASSERT_TRUE(Settle([&] { return Bar().GetSize().x == Frame().GetClientSize().x &&
                                    Frame().GetReceivedText()->GetSize().x != before[3].width; }));

    for (int row = 0; row < 3; ++row)
    {
        const wxRect label = texts[2 * row]->GetRect();
        const wxRect value = texts[2 * row + 1]->GetRect();
        EXPECT_EQ(label, before[2 * row]) << "row " << row << ": the label keeps its place and width";
        EXPECT_EQ(value.GetPosition(), before[2 * row + 1].GetPosition()) << "row " << row;
        // Each value takes the whole extra width, as the rows lie below one another: a value 140
        // wide becomes 260, still 20 high.
        EXPECT_EQ(value.GetSize(), wxSize(before[2 * row + 1].width + extraWidth, 20)) << "row " << row;
    }
    // The box widens with the window; the extra height stays empty below it.
    const wxRect grown = PanelBox(Frame())->GetRect();
    EXPECT_EQ(grown.GetPosition(), box.GetPosition());
    EXPECT_EQ(grown.GetSize(), wxSize(box.width + extraWidth, box.height));
    EXPECT_EQ(Frame().GetCurrentFileText()->GetParent()->GetSize(), Frame().GetClientSize())
        << "the panel fills the client area";
}

TEST_F(PatchFrameLayoutTest, LongValueChangesNoSize)
{
    ShowFrame();
    const std::vector<wxStaticText*> texts = PanelTexts(Frame());
    std::vector<wxRect> before;
    for (wxStaticText* text : texts)
        before.push_back(text->GetRect());
    const wxSize size = Frame().GetSize();

    // The directory is dropped and a space put in front, so the label is far wider than the window
    // but still one line.
    Frame().ShowCurrentFile("some/dir/" + std::string(400, 'x') + ".dat");
    // Set directly on the control, since real amounts never get this long.
    Frame().GetReceivedText()->SetLabel(wxString('W', 500));
    Settle([] { return false; }, 100);

    EXPECT_EQ(Frame().GetCurrentFileText()->GetLabel(), " " + wxString('x', 400) + ".dat");
    EXPECT_EQ(Frame().GetSize(), size);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i]->GetRect(), before[i]) << "text " << i;
}
} // namespace
