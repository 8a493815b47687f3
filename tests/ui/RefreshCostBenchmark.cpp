// What keeping the window on screen costs per progress callback. Not a test:
// run it by hand with --gtest_also_run_disabled_tests under Xvfb; it only
// reports times.
#include "WindowFixture.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace
{
using RefreshCostBenchmark = LaunchedAppFixture;

double MicrosecondsPerCall(int calls, const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

// A download of `files` files of 20 KB each: patchStart, one patchProgress
// and patchEnd per file, as the patcher reports small files. Before the
// consent patchStart would ask; what it then shows is the current file and
// the progress.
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
        frame.ShowCompleted();
        calls += 3;
    }
    return calls;
}

TEST_F(RefreshCostBenchmark, DISABLED_PerCallback)
{
    const int files = 5000;

    double hidden = 0;
    {
        int calls = 0;
        hidden = MicrosecondsPerCall(3 * files, [&] { calls = SimulatedRun(Frame(), files); });
        ASSERT_EQ(calls, 3 * files);
    }

    Consent("data/first.dat", 0, 1);
    int calls = 0;
    const double shown = MicrosecondsPerCall(3 * files, [&] { calls = SimulatedRun(Frame(), files); });

    const int repeats = 10000;
    const double unchanged = MicrosecondsPerCall(repeats, [&] {
        for (int i = 0; i < repeats; ++i)
            Frame().OnPatchProgress(0, 0, 500, 1000);
    });

    std::printf("window hidden:            %8.1f us per callback\n", hidden);
    std::printf("window shown, 5000 files: %8.1f us per callback (%d callbacks, %.2f s)\n", shown, calls,
                shown * calls / 1e6);
    std::printf("shown, nothing changes:   %8.1f us per callback\n", unchanged);
    RecordProperty("hidden_us", std::to_string(hidden));
    RecordProperty("shown_us", std::to_string(shown));
    RecordProperty("unchanged_us", std::to_string(unchanged));
}
} // namespace
