// Keeps what the progress window shows on the screen while the patch run
// goes on inside OnInit, where no event loop runs.
//
// GTK 3 paints only from its frame clock, at most once a frame (about 16 ms),
// and only while its main loop runs; wxWindow::Update() alone repaints
// nothing that first needs a new size allocation, such as the gauge's fill.
// Waiting for the next frame after every callback would cost up to a frame
// each time (minutes over a run of thousands of files), so Refresh() does
// what one frame would do, at once and only for what changed: the pending
// size allocation, then the invalid areas, then a round trip so the X server
// has drawn them before the progress operation returns. A callback that
// changes one text costs a few hundred microseconds on Xvfb; one that changes
// nothing visible costs a few microseconds.
//
// Refresh() also lets the toolkit handle what the X server has already sent
// (exposure, a new size, the window manager's requests), so the window stays
// whole when it is uncovered or resized. While it does so the refresher
// filters the events of its window: closing, keys and the mouse have no
// effect on a run under way, and no idle time runs (which would destroy
// windows that were closed).
#ifndef LAUNCHER_PATCH_SCREENREFRESHER_H
#define LAUNCHER_PATCH_SCREENREFRESHER_H

#include <wx/eventfilter.h>

class wxEvent;
class wxTopLevelWindow;

class ScreenRefresher : public wxEventFilter
{
public:
    explicit ScreenRefresher(wxTopLevelWindow* window);
    ~ScreenRefresher() override;

    // Every change made to the window since the last call is on the X server
    // when this returns. Nothing is done while the window is hidden; the
    // first call after it was shown waits (at most a second) for the window
    // to be mapped.
    void Refresh();

    // Drops closing, key and mouse events for the window while Refresh()
    // lets the toolkit run; lets everything else through.
    int FilterEvent(wxEvent& event) override;

private:
    // Handles the toolkit's pending work without waiting and without idle
    // time or user input.
    void LetToolkitRun();
    // True once the X server has mapped the window.
    bool IsMapped() const;
    // Size allocation, painting and a round trip to the X server.
    void PaintNow();

    wxTopLevelWindow* const m_window;
    bool m_mapped;   // mapped since it was last shown
    bool m_yielding; // inside LetToolkitRun()
};

#endif
