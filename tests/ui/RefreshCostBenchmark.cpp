// What keeping the window on screen costs per progress callback. Not a test:
// run it by hand with --gtest_also_run_disabled_tests under Xvfb; it only
// reports times: wall time, and the processor time of this thread (which
// leaves out the X server and what else the machine runs).
#include "WindowFixture.h"

#include "ui/ScreenRefresher.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

namespace
{
using RefreshCostBenchmark = LaunchedAppFixture;

struct Cost
{
    double wallUs = 0; // per call
    double cpuUs = 0;  // per call
    double wallS = 0;  // in all
};

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

Cost CostPerCall(int calls, const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    run();
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count() * 1e6 / calls, cpu * 1e6 / calls, wall.count()};
}

// A download of `files` files of 20 KB each: patchStart, one patchProgress
// and patchEnd per file, as the patcher reports small files, and the run's
// end. Before the consent patchStart would ask; what it then shows is the
// current file and the progress.
int SimulatedRun(PatchFrame& frame, int files)
{
    const Ice::Long fileSize = 20 * 1024;
    const Ice::Long total = files * fileSize;
    int calls = 0;
    for (int i = 0; i < files; ++i)
    {
        const Ice::Long done = i * fileSize;
        const std::string path = "data/dir/file_" + std::to_string(i) + ".dat";
        if (frame.IsStarted())
            frame.OnPatchStart(path, fileSize, done, total);
        else
            frame.ShowCurrentFile(path) && frame.OnPatchProgress(0, fileSize, done, total);
        frame.OnPatchProgress(fileSize, fileSize, done + fileSize, total);
        frame.OnPatchEnd();
        calls += 3;
    }
    frame.ShowCompleted();
    return calls + 1;
}

void Report(const char* what, const Cost& cost)
{
    std::printf("%-26s %8.1f us per callback, %8.1f us processor time\n", what, cost.wallUs, cost.cpuUs);
}

TEST_F(RefreshCostBenchmark, DISABLED_PerCallback)
{
    const int files = 5000;

    Cost hidden;
    {
        int calls = 0;
        hidden = CostPerCall(3 * files + 1, [&] { calls = SimulatedRun(Frame(), files); });
        ASSERT_EQ(calls, 3 * files + 1);
    }

    Consent("data/first.dat", 0, 1);
    int calls = 0;
    const int paintsBefore = Frame().GetRefresher().Paints();
    const Cost shown = CostPerCall(3 * files + 1, [&] { calls = SimulatedRun(Frame(), files); });
    const int paints = Frame().GetRefresher().Paints() - paintsBefore;

    const int repeats = 10000;
    const Cost unchanged = CostPerCall(repeats, [&] {
        for (int i = 0; i < repeats; ++i)
            Frame().OnPatchProgress(0, 0, 500, 1000);
    });

    // A callback that paints: each comes a frame after the last picture, and
    // moves the gauge and every value.
    const int pictures = 300;
    Cost painted;
    for (int i = 0; i < pictures; ++i)
    {
        std::this_thread::sleep_for(ScreenRefresher::kFrameInterval);
        const Ice::Long updated = (i % 2 ? 200000 : 700000) + i;
        const Cost one = CostPerCall(1, [&] { Frame().OnPatchProgress(0, 0, updated, 1000000); });
        painted.wallUs += one.wallUs / pictures;
        painted.cpuUs += one.cpuUs / pictures;
    }

    Report("window hidden:", hidden);
    Report("window shown, 5000 files:", shown);
    std::printf("%-26s %8.2f s for %d callbacks, %d pictures\n", "", shown.wallS, calls, paints);
    Report("shown, nothing changes:", unchanged);
    Report("one that paints:", painted);
    RecordProperty("hidden_us", std::to_string(hidden.wallUs));
    RecordProperty("shown_us", std::to_string(shown.wallUs));
    RecordProperty("shown_cpu_us", std::to_string(shown.cpuUs));
    RecordProperty("unchanged_us", std::to_string(unchanged.wallUs));
    RecordProperty("painted_us", std::to_string(painted.wallUs));
}
} // namespace
