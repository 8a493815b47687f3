// The quit request and the is-running check against real processes: the
// sample application, a child that has already ended, processes we may not
// signal, pids that name no process of ours, and a pid given to a second
// process after the first was reaped. Run twice by ctest: as built, and as
// on a kernel without pidfds (LAUNCHER_TEST_WITHOUT_PIDFD=1), where the
// layer keeps an open /proc entry instead.
#include "TestProcess.h"

#include "platform/Platform.h"
#include "support/SampleAppRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::QuitResult;
using Clock = std::chrono::steady_clock;

namespace
{

const char kWithoutPidfd[] = "LAUNCHER_TEST_WITHOUT_PIDFD";

bool WithoutPidfd()
{
    const char* value = std::getenv(kWithoutPidfd);
    return value && std::strcmp(value, "1") == 0;
}

// Makes pidfd_open and pidfd_send_signal fail with ENOSYS for the whole
// program and what it starts, as on a kernel that lacks them. Both numbers
// are the same on every architecture.
class KernelWithoutPidfd : public testing::Environment
{
public:
    void SetUp() override
    {
        if (!WithoutPidfd())
            return;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
        ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
        ASSERT_EQ(syscall(SYS_pidfd_open, getpid(), 0), -1);
        ASSERT_EQ(errno, ENOSYS);
    }
};

testing::Environment* const g_kernel = testing::AddGlobalTestEnvironment(new KernelWithoutPidfd);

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

TEST_F(RequestQuitTest, LoggedSignalIsTheOneReceived)
{
    // The child ends with the number of the first signal it receives.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t child = fork();
    if (child == 0)
    {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        alarm(60);
        _exit(sigwaitinfo(&all, &info) > 0 ? info.si_signo : 0);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    ASSERT_GT(child, 0);
    platform::HoldProcess(child);

    EXPECT_EQ(platform::RequestQuit(child), QuitResult::Ok);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::QuitSignalNumber()) << "the number logged is not the signal sent";
}

TEST_F(RequestQuitTest, QuittingChildIsOk)
{
    TestProcess app = TestProcess::SampleApp(App());
    platform::HoldProcess(app.Pid());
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
    platform::HoldProcess(app.Pid());

    EXPECT_EQ(platform::RequestQuit(app.Pid()), QuitResult::Ok);
    EXPECT_EQ(Record().ended, "quit");
    EXPECT_FALSE(ProcessAlive(app.Pid()));
}

TEST_F(RequestQuitTest, IgnoredIsErrorNothingForced)
{
    TestProcess app = TestProcess::SampleApp(App(true));
    platform::HoldProcess(app.Pid());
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
    platform::HoldProcess(leader);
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
    platform::HoldProcess(child.Pid());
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

TEST_F(RequestQuitTest, ReapedChildIsNoProcess)
{
    // Held while it ran, then reaped by its owner: gone altogether.
    TestProcess gone = TestProcess::Exec({"/bin/true"});
    const pid_t pid = gone.Pid();
    platform::HoldProcess(pid);
    gone.Reap();
    ASSERT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(platform::RequestQuit(pid), QuitResult::NoProcess);
    EXPECT_FALSE(platform::IsRunning(pid));
}

TEST_F(RequestQuitTest, HeldTooLateIsNoProcess)
{
    TestProcess gone = TestProcess::Exec({"/bin/true"});
    const pid_t pid = gone.Pid();
    gone.Reap();
    platform::HoldProcess(pid);
    EXPECT_EQ(platform::RequestQuit(pid), QuitResult::NoProcess);
    EXPECT_FALSE(platform::IsRunning(pid));
}

TEST_F(RequestQuitTest, NeverHeldIsLeftAlone)
{
    // A running process the layer was not handed, as one that was given the
    // id of an ended one would be.
    TestProcess app = TestProcess::SampleApp(App());
    ASSERT_EQ(Record().pid, app.Pid());

    EXPECT_EQ(platform::RequestQuit(app.Pid()), QuitResult::NoProcess);
    EXPECT_FALSE(platform::IsRunning(app.Pid()));
    EXPECT_TRUE(ProcessAlive(app.Pid()));
    EXPECT_EQ(Record().ended, "") << "the request reached a process the layer was not handed";
}

TEST_F(RequestQuitTest, IsRunningFollowsTheHeldProcess)
{
    TestProcess app = TestProcess::SampleApp(App());
    platform::HoldProcess(app.Pid());
    ASSERT_EQ(Record().pid, app.Pid());
    EXPECT_TRUE(platform::IsRunning(app.Pid()));

    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(app.WaitEndedNotReaped(10000));
    EXPECT_FALSE(platform::IsRunning(app.Pid())) << "an ended child that waits to be reaped counted as running";
    EXPECT_TRUE(StillReapable(app.Pid())) << "the check reaped a child that is not its own to reap";
    app.Reap();
    EXPECT_FALSE(platform::IsRunning(app.Pid()));
}

// In a pid namespace of its own (pid 1 there), starts a process, holds it,
// lets it end and reaps it, then has the next process given the same pid.
// Exit status 0 when the request and the check left the second one alone.
int ReusedPidScenario()
{
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return 20;
    const pid_t first = fork();
    if (first == 0)
        _exit(0);
    platform::HoldProcess(first);
    if (waitpid(first, nullptr, 0) != first)
        return 21;

    const int lastPid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (lastPid < 0 || dprintf(lastPid, "%d", first - 1) <= 0)
        return 22;
    close(lastPid);
    const pid_t second = fork();
    if (second == 0)
    {
        alarm(60);
        pause();
        _exit(0);
    }
    if (second != first)
    {
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
        return 23;
    }

    const QuitResult result = platform::RequestQuit(first);
    const bool running = platform::IsRunning(first);
    usleep(100 * 1000);
    const bool untouched = waitpid(second, nullptr, WNOHANG) == 0;
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    if (result != QuitResult::NoProcess)
        return 30 + static_cast<int>(result);
    if (running)
        return 40;
    return untouched ? 0 : 41;
}

TEST_F(RequestQuitTest, ReusedPidIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a pid to a second process (a pid namespace of its own)";
    const int status = InContainedChild([] {
        // Private mounts, so the /proc of the new namespace is seen nowhere else.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 10;
        const pid_t init = fork();
        if (init == 0)
            _exit(ReusedPidScenario());
        int initStatus = 0;
        if (init < 0 || waitpid(init, &initStatus, 0) != init)
            return 11;
        return WIFEXITED(initStatus) ? WEXITSTATUS(initStatus) : 12;
    });
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code >= 10 && code < 30)
        GTEST_SKIP() << "a reused pid could not be arranged here (step " << code << ")";
    EXPECT_NE(code, 30 + static_cast<int>(QuitResult::Ok)) << "the request answered for the second process";
    EXPECT_EQ(code, 0) << (code == 40   ? "the is-running check answered for the second process"
                           : code == 41 ? "the request reached the second process"
                                        : "the request did not answer NoProcess");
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
            // Held, so only the refusal of the value itself keeps it safe.
            platform::HoldProcess(getpid());
            return static_cast<int>(platform::RequestQuit(pidOf()));
        });
        ASSERT_FALSE(WIFSIGNALED(status)) << "the request signalled the caller's own group";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(QuitResult::NoProcess));
    }
}

TEST_F(RequestQuitTest, ProcessWeMayNotSignalIsAccessDenied)
{
    // A test only signals processes it started: as an unprivileged user it
    // cannot start one it may not signal.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process that an unprivileged caller may not signal";
    // As root, drop to an unprivileged user in a child and aim at a sample
    // application that root owns.
    TestProcess app = TestProcess::SampleApp(App());
    ASSERT_EQ(Record().pid, app.Pid());
    const pid_t target = app.Pid();
    const int status = InContainedChild([target] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return 100;
        platform::HoldProcess(target);
        return static_cast<int>(platform::RequestQuit(target));
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(QuitResult::AccessDenied));
    EXPECT_TRUE(ProcessAlive(target));
    EXPECT_EQ(Record().ended, "");
}

} // namespace
