#include "ui/GaugeStatusBar.h"

#include <wx/intl.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace
{
const int kFieldWidths[] = {100, -1, 60};
const int kMargin = 2;
}

wxBEGIN_EVENT_TABLE(GaugeStatusBar, wxStatusBar)
    EVT_SIZE(GaugeStatusBar::OnSize)
wxEND_EVENT_TABLE()

GaugeStatusBar::GaugeStatusBar(wxWindow* parent)
    : wxStatusBar(parent, wxID_ANY, wxST_SIZEGRIP, wxEmptyString),
      m_shownPercent(std::numeric_limits<int>::min()),
      m_fittedWidth(0),
      m_haveAttributes(false)
{
    std::copy(std::begin(kFieldWidths), std::end(kFieldWidths), m_fieldWidths);
    SetFieldsCount(3);
    SetStatusWidths(3, m_fieldWidths);

    m_message = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE, wxStaticTextNameStr);
    m_gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 15), wxGA_HORIZONTAL,
                          wxDefaultValidator, wxGaugeNameStr);
    m_percent = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE, wxStaticTextNameStr);

    Reposition();
    SetProgress(0);
    SetMessage(_("Ready..."));

    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        m_haveAttributes = false;
        event.Skip();
    });
}

wxVisualAttributes GaugeStatusBar::GetDefaultAttributes() const
{
    if (!m_haveAttributes)
    {
        m_attributes = wxStatusBar::GetDefaultAttributes();
        m_haveAttributes = true;
    }
    return m_attributes;
}

void GaugeStatusBar::Reposition()
{
    wxWindow* const children[] = {m_message, m_gauge, m_percent};
    for (int field = 0; field < 3; ++field)
    {
        wxRect rect;
        GetFieldRect(field, rect);
        // A field made empty (SetMessageOnly) has no room for its inset.
        children[field]->SetSize(rect.x + kMargin, rect.y + kMargin, std::max(rect.width - 2 * kMargin, 0),
                                 rect.height - 2 * kMargin, wxSIZE_AUTO);
    }
}

void GaugeStatusBar::SetProgress(int percent)
{
    // A fast download reports the same percentage thousands of times.
    if (percent == m_shownPercent)
        return;
    m_shownPercent = percent;
    // The text shows any value; the gauge pins one outside its range to the
    // nearer end, as a native progress bar does (wxGauge would assert).
    const int value = std::min(std::max(percent, 0), m_gauge->GetRange());
    // The same value again would still cost GTK a new allocation and a
    // repaint, on every progress callback.
    if (m_gauge->GetValue() != value)
        m_gauge->SetValue(value);
    SetText(m_percent, wxString::Format("%d%%", percent));
}

void GaugeStatusBar::SetMessage(wxString text)
{
    SetText(m_message, text);
}

void GaugeStatusBar::FitMessages(const std::vector<wxString>& messages, const std::vector<wxString>& alone)
{
    // The widest and the tallest of `texts`.
    const auto most = [this](const std::vector<wxString>& texts) {
        wxSize size;
        for (const wxString& text : texts)
            size.IncTo(m_message->GetTextExtent(text));
        return size;
    };
    const wxSize beside = most(messages);
    const wxSize whole = most(alone);
    // The field's frame and the inset take their part of its width. Field 0
    // has a fixed width: its rectangle is right whatever the bar's width.
    wxRect field;
    GetFieldRect(0, field);
    const int frame = m_fieldWidths[0] - field.width + 2 * kMargin;
    m_fieldWidths[0] = std::max(kFieldWidths[0], beside.x + frame);
    SetStatusWidths(3, m_fieldWidths);
    // The height the bar takes from its font leaves the inset texts less
    // than a line: their descenders were cut.
    SetMinHeight(std::max(beside.y, whole.y) + 2 * kMargin);
    Reposition();
    // The size grip at the right end is about as wide as the bar is high
    // (GTK's two pixels narrower).
    const int grip = GetSize().y;
    const int besideGauge = m_fieldWidths[0] + kMinGaugeWidth + frame + m_fieldWidths[2];
    m_fittedWidth = std::max(besideGauge, whole.x + frame) + grip;
}

void GaugeStatusBar::SetMessageOnly(wxString text)
{
    m_gauge->Hide();
    m_percent->Hide();
    const int whole[] = {-1, 0, 0};
    std::copy(std::begin(whole), std::end(whole), m_fieldWidths);
    SetStatusWidths(3, m_fieldWidths);
    Reposition();
    SetMessage(text);
}

void GaugeStatusBar::SetText(wxStaticText* control, const wxString& text)
{
    // The same text again would also cost a new layout and a repaint.
    if (control->GetLabel() != text)
        control->SetLabel(text);
}

#ifdef __WXGTK__
void GaugeStatusBar::DrawFieldText(wxDC&, const wxRect&, int, int)
{
}
#endif

void GaugeStatusBar::OnSize(wxSizeEvent& event)
{
    Reposition();
    event.Skip();
}
