// Keeps what the progress window shows on the screen while the patch run
// goes on inside OnInit, where no event loop runs.
//
// GTK 3 paints only from its frame clock, at most once a frame (about 16 ms
// after the last one), and only while its main loop runs. Ways weighed, as
// measured on Xvfb:
// - letting GTK run until its next frame has painted: up to 16 ms per
//   callback, minutes over a run of thousands of files;
// - wxWindow::Update() alone: texts repaint, but the gauge's fill is placed
//   by a size allocation that has not happened, so it shows the old value;
// - doing at once what the next frame would do: the pending size allocation
//   (only when the gauge moved: texts never change size), painting the
//   invalid areas, and a round trip so the X server has drawn them before
//   the progress operation returns. The result is pixel for pixel what GTK
//   paints later by itself. About 0.2 to 0.35 ms per callback that changes
//   something, about 5 microseconds for one that changes nothing visible.
// The last is what Refresh() does.
//
// Refresh() also lets the toolkit handle what the X server has already sent
// (exposure, a new size, the window manager's requests), so the window stays
// whole when it is uncovered or resized. While it does so the refresher
// filters the events of its window: closing, keys and the mouse have no
// effect on a run under way, and no idle time runs (which would destroy
// windows that were closed).
#ifndef LAUNCHER_UI_SCREENREFRESHER_H
#define LAUNCHER_UI_SCREENREFRESHER_H

#include <wx/eventfilter.h>
#include <wx/string.h>

#include <utility>
#include <vector>

class wxEvent;
class wxGauge;
class wxStaticText;
class wxTopLevelWindow;

class ScreenRefresher : public wxEventFilter
{
public:
    explicit ScreenRefresher(wxTopLevelWindow* window);
    ~ScreenRefresher() override;

    // Controls whose changes Refresh() puts on the screen. While none of
    // them shows anything new, Refresh() returns at once.
    void Watch(wxStaticText* text);
    void Watch(wxGauge* gauge);

    // Every change made to the watched controls since the last call is on
    // the X server when this returns. Nothing is done while the window is
    // hidden; the first call after it was shown waits (at most a second) for
    // the window to be mapped, and the calls paint all of it until it is.
    void Refresh();

    // Drops closing, key and mouse events for the window while Refresh()
    // lets the toolkit run; lets everything else through.
    int FilterEvent(wxEvent& event) override;

private:
    struct Changes
    {
        bool text = false;
        bool gauge = false;
    };
    // What the watched controls show anew since the last call.
    Changes TakeChanges();
    // Handles the toolkit's pending work without waiting and without idle
    // time or user input.
    void LetToolkitRun();
    // True once the X server has mapped the window.
    bool IsMapped() const;
    // Size allocation (when asked), painting and a round trip to the X
    // server.
    void PaintNow(bool allocate);

    wxTopLevelWindow* const m_window;
    bool m_waitedForMap; // since the window was last shown
    bool m_onScreen;     // mapped and painted whole since it was last shown
    bool m_yielding; // inside LetToolkitRun()
    std::vector<std::pair<wxStaticText*, wxString>> m_texts; // with what was last put on screen
    std::vector<std::pair<wxGauge*, int>> m_gauges;
};

#endif
