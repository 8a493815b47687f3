// The quit request against real processes: the sample application, a child
// that has already ended, processes we may not signal and pids that name no
// single process.
#include "TestProcess.h"

#include "platform/Platform.h"
#include "support/SampleAppRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using platform::QuitResult;
using Clock = std::chrono::steady_clock;

namespace
{

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// True while the ended child can still be collected by its owner.
bool StillReapable(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Runs `body` in a child of its own process group and returns its wait
// status, so a request that reached a whole group hits only that child.
template <typename Body>
int InContainedChild(Body body)
{
    const pid_t child = fork();
    if (child == 0)
    {
        setpgid(0, 0);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

class RequestQuitTest : public testing::Test
{
protected:
    SampleAppOptions App(bool ignoreQuit = false) const
    {
        SampleAppOptions options;
        options.record = m_dir / "record";
        options.ignoreQuit = ignoreQuit;
        return options;
    }

    SampleAppRecord Record() const
    {
        SampleAppRecord record;
        EXPECT_TRUE(record.Load(m_dir / "record", 10000)) << "the sample application never started";
        return record;
    }

    TempDir m_dir;
};

TEST_F(RequestQuitTest, SignalNumberIsSigterm)
{
    EXPECT_EQ(platform::QuitSignalNumber(), SIGTERM);
}

TEST_F(RequestQuitTest, QuittingChildIsOk)
{
    TestProcess app = TestProcess::SampleApp(App());
    ASSERT_EQ(Record().pid, app.Pid());

    const auto start = Clock::now();
    EXPECT_EQ(platform::RequestQuit(app.Pid()), QuitResult::Ok);
    std::cout << "[ measured ] quit request answered in " << ElapsedMs(start) << " ms\n";

    EXPECT_EQ(Record().ended, "quit");
    EXPECT_TRUE(StillReapable(app.Pid())) << "the request reaped a child that is not its own to reap";
    const int status = app.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RequestQuitTest, NonChildThatQuitsIsOk)
{
    TestProcess app = TestProcess::DetachedSampleApp(App());
    ASSERT_EQ(Record().pid, app.Pid());

    EXPECT_EQ(platform::RequestQuit(app.Pid()), QuitResult::Ok);
    EXPECT_EQ(Record().ended, "quit");
    EXPECT_FALSE(ProcessAlive(app.Pid()));
}

TEST_F(RequestQuitTest, IgnoredIsErrorNothingForced)
{
    TestProcess app = TestProcess::SampleApp(App(true));
    ASSERT_EQ(Record().pid, app.Pid());

    const auto start = Clock::now();
    EXPECT_EQ(platform::RequestQuit(app.Pid()), QuitResult::Error);
    const long waited = ElapsedMs(start);
    std::cout << "[ measured ] ignored quit request gave up after " << waited << " ms\n";
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 3000) << "the wait is meant to be about 500 ms";

    EXPECT_TRUE(ProcessAlive(app.Pid()));
    EXPECT_EQ(Record().ended, "");
    app.Kill();
}

TEST_F(RequestQuitTest, OnlyThatProcessIsAsked)
{
    // The target is a group leader whose own child shares its group.
    const std::string parentRecord = m_dir / "parent";
    const std::string childRecord = m_dir / "child";
    const std::string script =
        "SAMPLE_APP_RECORD=\"$2\" \"$0\" & export SAMPLE_APP_RECORD=\"$1\"; exec \"$0\"";
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0)
    {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script.c_str(), SAMPLE_APP_BINARY, parentRecord.c_str(),
              childRecord.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    SampleAppRecord parent;
    SampleAppRecord child;
    struct Cleanup
    {
        pid_t leader;
        const SampleAppRecord& child;
        ~Cleanup()
        {
            kill(-leader, SIGKILL);
            if (child.pid > 0)
                kill(static_cast<pid_t>(child.pid), SIGKILL);
            waitpid(leader, nullptr, 0);
        }
    } cleanup{leader, child};
    ASSERT_TRUE(parent.Load(parentRecord, 10000) && child.Load(childRecord, 10000))
        << "the two sample applications did not start";
    ASSERT_EQ(parent.pid, leader);
    ASSERT_EQ(getpgid(static_cast<pid_t>(child.pid)), leader);

    EXPECT_EQ(platform::RequestQuit(leader), QuitResult::Ok);

    ASSERT_TRUE(child.Load(childRecord));
    EXPECT_EQ(child.ended, "") << "the request reached the child too";
    EXPECT_TRUE(ProcessAlive(child.pid));
}

TEST_F(RequestQuitTest, EndedChildStaysReapable)
{
    TestProcess child = TestProcess::Exec({"/bin/sh", "-c", "exit 7"});
    ASSERT_TRUE(child.WaitEndedNotReaped(10000));
    ASSERT_TRUE(StillReapable(child.Pid()));

    const auto start = Clock::now();
    EXPECT_EQ(platform::RequestQuit(child.Pid()), QuitResult::Ok);
    EXPECT_LT(ElapsedMs(start), 500) << "an ended child was waited for as if it still ran";

    EXPECT_TRUE(StillReapable(child.Pid()));
    const int status = child.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the exit status was lost";
}

TEST_F(RequestQuitTest, PidOfNoProcessIsNoProcess)
{
    TestProcess gone = TestProcess::Exec({"/bin/true"});
    const pid_t pid = gone.Pid();
    gone.Reap();
    ASSERT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(platform::RequestQuit(pid), QuitResult::NoProcess);
}

TEST_F(RequestQuitTest, NoSingleProcessRefused)
{
    // 0 and negative values address process groups; a value above the pid
    // range would be cut down to a pid (here to 0 or to the caller itself).
    struct Case
    {
        const char* what;
        long (*pid)();
    };
    const Case cases[] = {
        {"zero", [] { return 0L; }},
        {"own group, negated", [] { return -static_cast<long>(getpid()); }},
        {"2^32", [] { return 1L << 32; }},
        {"2^32 + own pid", [] { return (1L << 32) + getpid(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto pidOf = c.pid;
        const int status = InContainedChild([pidOf] {
            return static_cast<int>(platform::RequestQuit(pidOf()));
        });
        ASSERT_FALSE(WIFSIGNALED(status)) << "the request signalled the caller's own group";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(QuitResult::NoProcess));
    }
}

// The uids a process is known by for signalling: real and saved.
bool OwnedBy(pid_t pid, uid_t uid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        uid_t real = 0, effective = 0, saved = 0;
        fields >> real >> effective >> saved;
        return real == uid || saved == uid;
    }
    return true; // unknown: treat as ours, never as a target
}

TEST_F(RequestQuitTest, ProcessWeMayNotSignalIsAccessDenied)
{
    if (geteuid() == 0)
    {
        // As root, drop to an unprivileged user in a child and aim at a
        // sample application that root owns.
        TestProcess app = TestProcess::SampleApp(App());
        ASSERT_EQ(Record().pid, app.Pid());
        const pid_t target = app.Pid();
        const int status = InContainedChild([target] {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return 100;
            return static_cast<int>(platform::RequestQuit(target));
        });
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 100) << "could not drop privileges";
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(QuitResult::AccessDenied));
        EXPECT_TRUE(ProcessAlive(target));
        EXPECT_EQ(Record().ended, "");
        return;
    }

    // Not root: any process of another user will do; we cannot reach it.
    const uid_t real = getuid();
    const uid_t effective = geteuid();
    pid_t target = 0;
    if (DIR* proc = opendir("/proc"))
    {
        while (const dirent* entry = readdir(proc))
        {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid > 0 && !OwnedBy(pid, real) && !OwnedBy(pid, effective))
            {
                target = pid;
                break;
            }
        }
        closedir(proc);
    }
    if (target == 0)
        GTEST_SKIP() << "no process of another user to aim at";
    EXPECT_EQ(platform::RequestQuit(target), QuitResult::AccessDenied);
}

} // namespace
