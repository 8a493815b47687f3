// Status bar of the progress window: a message over field 0, a gauge
// (range 100) over field 1 and the percentage over field 2, each inset by
// 2 pixels and kept there when the bar is resized.
#ifndef LAUNCHER_UI_GAUGESTATUSBAR_H
#define LAUNCHER_UI_GAUGESTATUSBAR_H

#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <vector>

class GaugeStatusBar : public wxStatusBar
{
public:
    explicit GaugeStatusBar(wxWindow* parent);

    // Places the three children over their fields.
    void Reposition();

    // Gauge value and "N%" text; the value is not clamped.
    void SetProgress(int percent);
    void SetMessage(wxString text);
    // Widens the message's field (from its 100 pixels) so each of
    // `messages` shows whole beside the gauge, makes the bar high enough
    // for them and for each of `alone` (SetMessageOnly's), and works out
    // the width the bar needs for all of them.
    void FitMessages(const std::vector<wxString>& messages, const std::vector<wxString>& alone = {});
    // The narrowest the bar shows the fitted messages whole in, the gauge
    // keeping kMinGaugeWidth beside them; 0 before FitMessages.
    int GetFittedWidth() const { return m_fittedWidth; }
    static constexpr int kMinGaugeWidth = 40;
    // A message with the whole bar to itself, the gauge and percentage
    // hidden: for a longer status once nothing is measured any more.
    void SetMessageOnly(wxString text);

    wxStaticText* GetMessageText() const { return m_message; }
    wxGauge* GetGauge() const { return m_gauge; }
    wxStaticText* GetPercentText() const { return m_percent; }

    // wx asks for the bar's colours and font each time it paints the bar,
    // and GTK answers from its style machinery: about an eighth of a
    // picture. Asked once, until the theme changes.
    wxVisualAttributes GetDefaultAttributes() const override;

protected:
#ifdef __WXGTK__
    // The status log writes field 0's own text (the outcome of the quit
    // request). A native status bar hides it under the opaque message
    // control; GTK's labels are transparent, so the drawn status bar leaves
    // its field texts undrawn instead. GetStatusText() still holds them.
    void DrawFieldText(wxDC& dc, const wxRect& rect, int field, int textHeight) override;
#endif

private:
    void OnSize(wxSizeEvent& event);
    static void SetText(wxStaticText* control, const wxString& text);

    wxStaticText* m_message;
    wxGauge* m_gauge;
    wxStaticText* m_percent;
    int m_fieldWidths[3];
    int m_shownPercent; // what the text says
    int m_fittedWidth;
    mutable wxVisualAttributes m_attributes;
    mutable bool m_haveAttributes;

    wxDECLARE_EVENT_TABLE();
};

#endif
