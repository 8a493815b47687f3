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
//   paints later by itself.
// The last is what Refresh() does, at most every other display frame (30
// pictures a second, as much as a progress bar needs): a picture costs
// about 0.5 ms of processor time right after another and about 2.5 ms a
// frame later (most of it GTK's own layout and painting), and a run of small
// files reports thousands of changes a second: painting each, the callbacks
// of 5,000 files took 7 to 10 s, painting once a frame 0.15 to 0.4 s (the
// whole download from a local server: 6 to 9 s, then 3.2 to 3.8 s). The
// thread that paints is the one the patch library writes the files on, so
// fewer pictures leave it more time. What must not wait is painted at once:
// the first picture, a new status, and the last state before the patch
// library goes quiet.
// Allocating the gauge alone, or only flushing to the X server instead of
// the round trip, saved nothing measurable once pictures came a frame apart.
//
// Refresh() also lets the toolkit handle what the X server has sent
// (exposure, a new size, the window manager's requests), once a frame, so
// the window stays whole when it is uncovered or resized. While it does so
// the refresher filters the events of its window: keys and the mouse have
// no effect on a run under way, a request to close the window (its close
// box, the window manager's close, Escape) is only remembered for the
// window to decide on, and no idle time runs (which would destroy windows
// that were closed).
#ifndef LAUNCHER_UI_SCREENREFRESHER_H
#define LAUNCHER_UI_SCREENREFRESHER_H

#include <wx/eventfilter.h>
#include <wx/string.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

class wxEvent;
class wxGauge;
class wxStaticText;
class wxTopLevelWindow;

class ScreenRefresher : public wxEventFilter
{
public:
    // Two display frames at 60 Hz: the closest two pictures follow each other.
    static constexpr std::chrono::microseconds kFrameInterval{33333};

    // When a change is put on the screen: by the first Refresh() a frame or
    // more after the last picture, or by this Refresh().
    enum class Pace
    {
        Frame,
        Now
    };

    explicit ScreenRefresher(wxTopLevelWindow* window);
    ~ScreenRefresher() override;

    // Controls whose changes Refresh() puts on the screen; a text watched
    // with Pace::Now is painted at once whenever it changes.
    void Watch(wxStaticText* text, Pace pace = Pace::Frame);
    void Watch(wxGauge* gauge);

    // Called before the watched controls are compared, whenever a picture
    // may be due: the window may keep its latest values to itself until
    // then, and set them into the controls here.
    void SetBeforePicture(std::function<void()> beforePicture) { m_beforePicture = std::move(beforePicture); }

    // Puts the changes made to the watched controls on the X server: those
    // still waiting when this is called a frame or more after the last
    // picture, and all of them when they must not wait (the first picture
    // since the window was shown, a change of a Pace::Now text, or `pace`
    // Now). Nothing is done while the window is hidden; the first call after
    // it was shown waits (at most a second) for the window to be mapped, and
    // the calls paint all of it until it is.
    void Refresh(Pace pace = Pace::Frame);

    // Pictures put on the screen so far.
    int Paints() const { return m_paints; }

    // True once for requests to close the window made since the last call.
    bool TakeCloseRequest();

    // Drops key and mouse events for the window and takes note of close
    // requests while Refresh() lets the toolkit run; lets everything else
    // through.
    int FilterEvent(wxEvent& event) override;

private:
    using Clock = std::chrono::steady_clock;

    struct Changes
    {
        bool text = false;
        bool gauge = false;
        bool urgent = false; // a Pace::Now text
    };
    struct WatchedText
    {
        wxStaticText* control;
        wxString shown; // what was last taken as shown
        bool urgent;
    };
    // What the watched controls show anew since the last call.
    Changes TakeChanges();
    // Whether a Pace::Now text shows anew, without taking the change.
    bool UrgentTextChanged() const;
    // Handles the toolkit's pending work without waiting and without idle
    // time; user input goes through the filter.
    void LetToolkitRun();
    // True once the X server has mapped the window.
    bool IsMapped() const;
    // Size allocation (when asked), painting and a round trip to the X
    // server.
    void PaintNow(bool allocate);

    wxTopLevelWindow* const m_window;
    bool m_waitedForMap; // since the window was last shown
    bool m_onScreen;     // mapped and painted whole since it was last shown
    bool m_yielding;     // inside LetToolkitRun()
    bool m_closeRequested;
    Changes m_waiting; // taken from the controls, not yet painted
    Clock::time_point m_lastPicture;
    int m_paints;
    std::vector<WatchedText> m_texts;
    std::vector<std::pair<wxGauge*, int>> m_gauges;
    std::function<void()> m_beforePicture;
};

#endif
