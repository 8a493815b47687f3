// Texts that must show whole, in the default font, in English and with the
// Chinese catalog: the labels of the information rows (one width for all
// three, at least 80 pixels and enough for the longest) and the status
// messages shown while the window is up.
#include "WindowFixture.h"

#include <algorithm>
#include <vector>

namespace
{
const char* const kLabels[] = {"Current file:", "Received:", "Transfer rate:"};
const char* const kMessages[] = {" Patching...", "Completed", "Ready..."};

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
    {
        const wxString translated = wxGetTranslation(text);
        EXPECT_LE(message->GetTextExtent(translated).x, message->GetSize().x) << translated.utf8_string() << " is cut";
    }
    EXPECT_GE(bar.GetGauge()->GetSize().x, 40) << "the gauge keeps room";
}

void ExpectWholeTexts(PatchFrame& frame)
{
    ExpectWholeLabels(frame);
    ExpectWholeMessages(frame);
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

    // The window goes before the locale does.
    delete m_frame;
    m_frame = nullptr;
}
} // namespace
