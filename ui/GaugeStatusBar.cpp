#include "ui/GaugeStatusBar.h"

#include <wx/intl.h>

#include <algorithm>

namespace
{
const int kFieldWidths[] = {100, -1, 60};
const int kMargin = 2;
}

wxBEGIN_EVENT_TABLE(GaugeStatusBar, wxStatusBar)
    EVT_SIZE(GaugeStatusBar::OnSize)
wxEND_EVENT_TABLE()

GaugeStatusBar::GaugeStatusBar(wxWindow* parent)
    : wxStatusBar(parent, wxID_ANY, wxST_SIZEGRIP, wxEmptyString)
{
    SetFieldsCount(3);
    SetStatusWidths(3, kFieldWidths);

    m_message = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE, wxStaticTextNameStr);
    m_gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 15), wxGA_HORIZONTAL,
                          wxDefaultValidator, wxGaugeNameStr);
    m_percent = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE, wxStaticTextNameStr);

    Reposition();
    SetProgress(0);
    SetMessage(_("Ready..."));
}

void GaugeStatusBar::Reposition()
{
    wxWindow* const children[] = {m_message, m_gauge, m_percent};
    for (int field = 0; field < 3; ++field)
    {
        wxRect rect;
        GetFieldRect(field, rect);
        children[field]->SetSize(rect.x + kMargin, rect.y + kMargin, rect.width - 2 * kMargin,
                                 rect.height - 2 * kMargin, wxSIZE_AUTO);
    }
}

void GaugeStatusBar::SetProgress(int percent)
{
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
