// The bound on the time before the question: it expires once, not while
// paused (the local files' checksumming), and never after the question.
#include "patch/run/QuestionDeadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Whether `flag` comes to be set within `limit`.
bool SetWithin(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return flag;
}

TEST(QuestionDeadline, ExpiresOnceWhenTheTimeIsUp)
{
    std::atomic<int> calls{0};
    std::atomic<bool> expired{false};
    QuestionDeadline deadline(100ms, [&] {
        ++calls;
        expired = true;
    });
    ASSERT_TRUE(SetWithin(expired, 30s));
    EXPECT_FALSE(deadline.Stop()) << "the question came too late";
    EXPECT_EQ(calls, 1);
}

TEST(QuestionDeadline, PausedTimeDoesNotCount)
{
    std::atomic<bool> expired{false};
    QuestionDeadline deadline(2s, [&] { expired = true; });
    deadline.Pause();
    const auto due = deadline.Due();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(expired) << "expired while paused";
    EXPECT_GT(deadline.Due(), due) << "the pause moves the time due";
    deadline.Resume();
    EXPECT_TRUE(SetWithin(expired, 30s));
}

TEST(QuestionDeadline, StoppedInTimeNeverExpires)
{
    std::atomic<bool> expired{false};
    {
        QuestionDeadline deadline(60s, [&] { expired = true; });
        EXPECT_TRUE(deadline.Stop());
    }
    EXPECT_FALSE(expired);
}
} // namespace
