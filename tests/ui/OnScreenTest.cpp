// What the X server shows while a run goes on with no event loop: a change
// is there when the operation returns if it comes a frame or more after the
// last picture, or else after the next operation that does; what must not
// wait is there at once; and no more pictures are painted than the display
// shows frames.
#include "WindowFixture.h"

#include "support/ScreenGrab.h"
#include "ui/ScreenRefresher.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

// How many pixels of the screen change when the window's texts take the
// latest values and GTK then paints the window by itself: none when what
// the last operation left is already there.
int PixelsGtkWouldChange(PatchFrame& frame)
{
    const wxImage now = Grab(&frame);
    frame.UpdateTexts();
    Settle([] { return false; }, 120);
    return DifferentPixels(now, Grab(&frame));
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
    EXPECT_EQ(PixelsGtkWouldChange(Frame()), 0);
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
        EXPECT_EQ(PixelsGtkWouldChange(Frame()), 0) << "the waiting change is on the screen";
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
        EXPECT_EQ(PixelsGtkWouldChange(Frame()), 0);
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
    EXPECT_EQ(PixelsGtkWouldChange(Frame()), 0);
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
        EXPECT_EQ(PixelsGtkWouldChange(Frame()), 0) << "step " << step;
        ++step;
    }
}
} // namespace
