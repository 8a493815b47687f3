// What the X server shows while a run goes on with no event loop: a change
// is there when the operation returns if it comes a frame or more after the
// last picture, or else after the next operation that does; what must not
// wait is there at once; no more pictures are painted than the display
// shows frames; and a close request, a key press or a click in the middle
// of the run changes nothing about it.
#include "WindowFixture.h"

#include "support/ScreenGrab.h"
#include "ui/ScreenRefresher.h"

#include <wx/eventfilter.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
using OnScreenTest = LaunchedAppFixture;
using SteadyClock = std::chrono::steady_clock;

bool IsDark(const wxImage& image, int x, int y)
{
    return image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) < 3 * 100;
}

int DarkPixels(const wxImage& image)
{
    int dark = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            dark += IsDark(image, x, y);
    return dark;
}

int ColumnDistance(const wxImage& a, const wxImage& b, int x)
{
    int distance = 0;
    for (int y = 0; y < a.GetHeight(); ++y)
        distance += std::abs(a.GetRed(x, y) - b.GetRed(x, y)) + std::abs(a.GetGreen(x, y) - b.GetGreen(x, y)) +
                    std::abs(a.GetBlue(x, y) - b.GetBlue(x, y));
    return distance;
}

// The share of the gauge's columns that look like the full gauge rather
// than the empty one, whatever colours the theme uses.
double FilledShare(const wxImage& now, const wxImage& empty, const wxImage& full)
{
    int filled = 0;
    int telling = 0; // columns where empty and full differ at all
    for (int x = 0; x < now.GetWidth(); ++x)
    {
        if (ColumnDistance(empty, full, x) == 0)
            continue;
        ++telling;
        filled += ColumnDistance(now, full, x) < ColumnDistance(now, empty, x);
    }
    return telling ? static_cast<double>(filled) / telling : -1;
}

wxImage Grab(wxWindow* window)
{
    const wxImage image = GrabScreen(window->GetScreenRect());
    EXPECT_TRUE(image.IsOk()) << "cannot read the screen";
    return image;
}

// Lets a display frame go by since the last picture, so the next operation
// paints.
void WaitAFrame()
{
    std::this_thread::sleep_for(ScreenRefresher::kFrameInterval + std::chrono::milliseconds(1));
}

// How many pixels of the screen change when GTK then paints the window by
// itself: none when what the last operation left is already there.
int PixelsGtkWouldChange(wxWindow* window)
{
    const wxImage now = Grab(window);
    Settle([] { return false; }, 120);
    return DifferentPixels(now, Grab(window));
}

TEST_F(OnScreenTest, ChangeAFrameAfterTheLastPictureIsOnScreenWhenTheOperationReturns)
{
    // Up to here the window was hidden; the consent shows it, painted.
    Consent("dir/first.bin", 0, 1000000);
    const wxImage window = Grab(&Frame());
    ASSERT_TRUE(window.IsOk());
    int light = 0;
    for (int y = 0; y < window.GetHeight(); ++y)
        for (int x = 0; x < window.GetWidth(); ++x)
            light += window.GetRed(x, y) + window.GetGreen(x, y) + window.GetBlue(x, y) > 3 * 180;
    EXPECT_GT(light, window.GetWidth() * window.GetHeight() / 2) << "the window is painted, not the bare screen";

    // The gauge: its fill follows the percentage.
    wxGauge* const gauge = Bar().GetGauge();
    const wxImage empty = Grab(gauge);
    WaitAFrame();
    Frame().OnPatchProgress(0, 0, 1000000, 1000000);
    const wxImage full = Grab(gauge);
    ASSERT_GT(DifferentPixels(empty, full), 0) << "a full gauge looks different from an empty one";
    for (int percent : {60, 25, 90, 5})
    {
        WaitAFrame();
        Frame().OnPatchProgress(0, 0, percent * 10000, 1000000);
        EXPECT_NEAR(FilledShare(Grab(gauge), empty, full), percent / 100.0, 0.08) << percent << "%";
    }

    // The percentage text and the received amounts.
    wxStaticText* const percentText = Bar().GetPercentText();
    const wxImage percentBefore = Grab(percentText);
    const wxImage receivedBefore = Grab(Frame().GetReceivedText());
    WaitAFrame();
    Frame().OnPatchProgress(0, 0, 770000, 1000000);
    EXPECT_GT(DifferentPixels(Grab(percentText), percentBefore), 10);
    EXPECT_GT(DifferentPixels(Grab(Frame().GetReceivedText()), receivedBefore), 10);

    // A long text, then a short one: the old text is gone.
    wxStaticText* const current = Frame().GetCurrentFileText();
    WaitAFrame();
    Frame().ShowCurrentFile("dir/" + std::string(60, 'W'));
    const int longDark = DarkPixels(Grab(current));
    EXPECT_GT(longDark, 200);
    WaitAFrame();
    Frame().ShowCurrentFile("dir/i");
    const int shortDark = DarkPixels(Grab(current));
    EXPECT_LT(shortDark * 5, longDark);

    // A file's end with nothing new paints nothing new either.
    WaitAFrame();
    EXPECT_TRUE(Frame().OnPatchEnd());
    EXPECT_EQ(PixelsGtkWouldChange(&Frame()), 0);
}

TEST_F(OnScreenTest, SoonerChangeIsOnScreenAfterTheNextOperationAFrameLater)
{
    // Operations that change nothing themselves: only what waited can show.
    const struct
    {
        const char* name;
        std::function<bool(PatchFrame&)> operation;
    } laterOperations[] = {
        {"patchEnd", [](PatchFrame& f) { return f.OnPatchEnd(); }},
        {"the same progress again", [](PatchFrame& f) { return f.OnPatchProgress(0, 0, 200000, 1000000); }},
    };
    Consent("dir/first.bin", 0, 1000000);
    wxStaticText* const received = Frame().GetReceivedText();
    for (const auto& later : laterOperations)
    {
        SCOPED_TRACE(later.name);
        WaitAFrame();
        const SteadyClock::time_point firstStart = SteadyClock::now();
        Frame().OnPatchProgress(0, 0, 100000, 1000000); // a frame after the last picture: painted
        const int paints = Frame().GetRefresher().Paints();

        const SteadyClock::time_point secondStart = SteadyClock::now();
        Frame().OnPatchProgress(0, 0, 200000, 1000000);
        const int paintsAfterSecond = Frame().GetRefresher().Paints();
        // Unless this thread was held up for a frame, the second came sooner.
        const bool sooner = secondStart - firstStart < ScreenRefresher::kFrameInterval;
        const wxImage waiting = Grab(received);

        WaitAFrame();
        EXPECT_TRUE(later.operation(Frame()));
        const wxImage after = Grab(received);
        EXPECT_EQ(PixelsGtkWouldChange(&Frame()), 0) << "the waiting change is on the screen";
        if (sooner)
        {
            EXPECT_EQ(paintsAfterSecond, paints) << "the second change waited";
            EXPECT_GT(DifferentPixels(waiting, after), 10) << "the second change was not on the screen before";
        }
    }
}

TEST_F(OnScreenTest, WhatMustNotWaitIsOnScreenWhenTheOperationReturns)
{
    const struct
    {
        const char* name;
        std::function<void(PatchFrame&)> operation;
    } cases[] = {
        {"everything received", [](PatchFrame& f) { f.OnPatchProgress(0, 0, 1000000, 1000000); }},
        {"everything received with the last file's start",
         [](PatchFrame& f) { f.OnPatchStart("dir/last.bin", 0, 1000000, 1000000); }},
        {"a new status", [](PatchFrame& f) { f.ShowCompleted(); }},
        {"a new status, back to the start", [](PatchFrame& f) { f.ShowReady(); }},
    };
    Consent("dir/first.bin", 0, 1000000);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WaitAFrame();
        ASSERT_TRUE(Frame().OnPatchStart("dir/next.bin", 1000, 300000, 1000000));
        const int paints = Frame().GetRefresher().Paints();

        // Right after that picture.
        Frame().OnPatchProgress(0, 0, 500000, 1000000);
        c.operation(Frame());
        EXPECT_GT(Frame().GetRefresher().Paints(), paints);
        EXPECT_EQ(PixelsGtkWouldChange(&Frame()), 0);
    }
}

TEST_F(OnScreenTest, BurstPaintsNoMorePicturesThanFramesGoBy)
{
    // Files of 300 bytes as the patcher reports them: start, progress, end.
    const int files = 3334; // about 10,000 callbacks
    const Ice::Long size = 300;
    const Ice::Long total = files * size;
    Consent("dir/first.bin", 0, total);
    WaitAFrame();

    const int before = Frame().GetRefresher().Paints();
    const SteadyClock::time_point start = SteadyClock::now();
    int callbacks = 0;
    for (int i = 0; i < files; ++i)
    {
        const Ice::Long done = i * size;
        ASSERT_TRUE(Frame().OnPatchStart("dir/file" + std::to_string(i) + ".bin", size, done, total));
        ASSERT_TRUE(Frame().OnPatchProgress(size, size, done + size, total));
        ASSERT_TRUE(Frame().OnPatchEnd());
        callbacks += 3;
    }
    const SteadyClock::duration elapsed = SteadyClock::now() - start;
    const int paints = Frame().GetRefresher().Paints() - before;

    // Paced pictures come a frame apart at least: no more than one at the
    // start and one a frame after. Only the last state may come sooner.
    const long frames = static_cast<long>(elapsed / ScreenRefresher::kFrameInterval) + 1;
    const int immediate = 1;
    EXPECT_GE(callbacks, 10000);
    EXPECT_GE(paints, 1);
    EXPECT_LE(paints, frames + immediate)
        << callbacks << " callbacks in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    // The last state is on the screen.
    EXPECT_EQ(Bar().GetGauge()->GetValue(), 100);
    EXPECT_EQ(PixelsGtkWouldChange(&Frame()), 0);
}

TEST_F(OnScreenTest, WhatIsPaintedAtOnceIsWhatGtkWouldPaint)
{
    Consent("dir/first.bin", 0, 1000000);
    const std::function<void()> steps[] = {
        [&] { Frame().OnPatchProgress(0, 0, 10000, 1000000); },
        [&] { Frame().OnPatchProgress(0, 0, 500000, 1000000); },
        [&] { Frame().ShowCurrentFile("a/" + std::string(80, 'x')); },
        [&] { Frame().OnPatchStart("b/short.bin", 1, 999999, 1000000); },
        [&] { Frame().ShowCompleted(); },
        [&] { Frame().OnPatchProgress(0, 0, 1000000, 1000000); },
        [&] { Frame().ShowFileListStart(); },
        [&] { Frame().ShowFileListProgress(37); },
        [&] { Frame().ShowCurrentFile("\xe6\x95\xb0\xe6\x8d\xae/\xe6\x95\xb0\xe6\x8d\xae.bin"); },
        [&] { Frame().ShowReady(); },
    };
    int step = 0;
    for (const auto& change : steps)
    {
        WaitAFrame();
        change();
        EXPECT_EQ(PixelsGtkWouldChange(&Frame()), 0) << "step " << step;
        ++step;
    }
}
// The X window of `title` made by this process, found the way another client
// would find it.
Window FindOwnWindow(Display* display, const std::string& title)
{
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i)
    {
        char* name = nullptr;
        const bool named = XFetchName(display, children[i], &name) && name && title == name;
        if (name)
            XFree(name);
        if (!named)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data)
        {
            if (items == 1 && static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == getpid())
                found = children[i];
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// What a window manager sends when the user clicks the close box.
void SendDeleteRequest(Display* display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

// Counts what reaches the window's handlers; installed after the window, so
// it sees each event before the window's own filter does.
class EventCounter : public wxEventFilter
{
public:
    explicit EventCounter(wxWindow* window) : m_window(window) { wxEvtHandler::AddFilter(this); }
    ~EventCounter() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        const wxWindow* const target = wxDynamicCast(event.GetEventObject(), wxWindow);
        if (!target || wxGetTopLevelParent(const_cast<wxWindow*>(target)) != m_window)
            return Event_Skip;
        if (event.GetEventType() == wxEVT_CLOSE_WINDOW)
            ++closes;
        else if (event.GetEventType() == wxEVT_KEY_DOWN)
            ++keys;
        else if (event.GetEventType() == wxEVT_LEFT_DOWN)
            ++clicks;
        return Event_Skip;
    }

    int closes = 0;
    int keys = 0;
    int clicks = 0;

private:
    wxWindow* const m_window;
};

TEST_F(OnScreenTest, CloseRequestKeysAndClicksDoNotDisturbTheRun)
{
    Consent("dir/first.bin", 0, 1000000);
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(display);
    const Window window = FindOwnWindow(display.get(), "Update...");
    ASSERT_NE(window, 0u) << "the progress window is not on the X server";

    EventCounter counter(&Frame());

    // A close request, a click on the window and keys that might close it,
    // all in the middle of the download.
    SendDeleteRequest(display.get(), window);
    const wxPoint inside = Frame().GetCurrentFileText()->GetScreenRect().GetPosition() + wxPoint(5, 5);
    const std::string xdotool = "xdotool windowfocus --sync " + std::to_string(window) + " key Escape alt+F4 Return" +
                                " mousemove " + std::to_string(inside.x) + " " + std::to_string(inside.y) +
                                " click 1";
    ASSERT_EQ(std::system(xdotool.c_str()), 0) << xdotool;
    SendDeleteRequest(display.get(), window);

    // The download goes on; each callback lets the toolkit see what came in.
    Ice::Long updated = 0;
    const wxLongLong deadline = wxGetLocalTimeMillis() + 3000;
    while (counter.closes < 2 && wxGetLocalTimeMillis() < deadline)
    {
        updated += 1000;
        ASSERT_TRUE(Frame().OnPatchProgress(0, 0, updated, 1000000));
        wxMilliSleep(5);
    }
    EXPECT_EQ(counter.closes, 2) << "both close requests reached the window";
    EXPECT_EQ(counter.keys, 0) << "keys wait until the run is over";
    EXPECT_EQ(counter.clicks, 0) << "clicks wait until the run is over";

    // The window is whole, shown and working; the run ends as it would.
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(&Frame()));
    EXPECT_TRUE(Frame().IsShown());
    EXPECT_TRUE(Frame().IsStarted());
    EXPECT_TRUE(Frame().OnPatchStart("dir/second.bin", 1000, 500000, 1000000));
    const wxImage before = Grab(Bar().GetGauge());
    EXPECT_TRUE(Frame().OnPatchProgress(0, 0, 1000000, 1000000));
    EXPECT_GT(DifferentPixels(Grab(Bar().GetGauge()), before), 0) << "the gauge still moves on screen";
    Frame().ShowCompleted();
    EXPECT_EQ(Bar().GetMessageText()->GetLabel(), "Completed");
    EXPECT_EQ(Frame().GetCurrentFileText()->GetLabel(), " second.bin");

    // Once the run is over the held input reaches the window, and the
    // program's own close works.
    ASSERT_TRUE(Settle([&] { return counter.keys > 0 && counter.clicks > 0; }, 3000, true))
        << "keys " << counter.keys << " clicks " << counter.clicks;
    Frame().Show(false);
    EXPECT_TRUE(Frame().Close());
    EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(&Frame()));
    wxTheApp->ProcessIdle();
    m_frame = nullptr;
}
} // namespace
