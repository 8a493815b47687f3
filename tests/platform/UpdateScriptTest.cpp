// The update-script hand-off with a real /bin/sh script. The call is made by
// a forked "starter" (standing in for the launcher), so the test process
// itself is never raised and the starter can end while the script runs on.
#include "platform/Platform.h"
#include "support/SampleAppRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace
{

// The script reports what it can only see from inside, then sleeps, so the
// test can look at it from outside while it waits, and finally proves it
// ran on after its starter.
const char kScript[] =
    "cat \"/proc/$STARTER_PID/stat\" > starter.txt\n"
    // Builtins only: the shell blocks signals for a while around each wait.
    "while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key $value\";; esac;"
    " done < /proc/$$/status > signals.txt\n"
    "echo $$ > pid.txt\n"
    "sleep 2\n"
    "{ pwd -P; echo \"$PWD\"; echo end; } > seen.txt\n";

const int kScriptTimeoutMs = 60000; // it runs at idle priority beside busy builds

// /proc/<pid>/stat split into fields numbered as in proc(5): [1] pid,
// [2] comm, [3] state, ... (empty when unreadable).
std::vector<std::string> StatFields(const std::string& statText)
{
    const size_t open = statText.find('(');
    const size_t close = statText.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return {};
    std::vector<std::string> fields = {"", statText.substr(0, open - 1),
                                       statText.substr(open + 1, close - open - 1)};
    std::istringstream rest(statText.substr(close + 1));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

long StatField(const std::vector<std::string>& fields, size_t number)
{
    return number < fields.size() ? std::atol(fields[number].c_str()) : -99999;
}

enum StatNumber : size_t
{
    kPpid = 4,
    kPgrp = 5,
    kSession = 6,
    kTty = 7,
    kNice = 19,
    kPolicy = 41
};

const long kSchedIdle = 5;

std::string Link(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

std::map<int, std::string> OpenFds(pid_t pid)
{
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& name : ListDirectory(dir))
        fds[std::atoi(name.c_str())] = Link(dir + "/" + name);
    return fds;
}

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What the starter saw of its own call.
struct StarterReport
{
    int started = -1;    // the call's result, -1 when no report came
    int childLeft = -1;  // 1 when the starter had a child afterwards
    int threads = 0;
    int niceLowest = 99; // over the starter's threads after the call
    int niceHighest = -99;
};

int OwnThreadNice(const std::string& tid)
{
    return static_cast<int>(
        StatField(StatFields(ReadFile("/proc/self/task/" + tid + "/stat")), kNice));
}

struct Starter
{
    pid_t pid = -1;
    StarterReport report;
    int releaseFd = -1; // closing it lets a held starter end
};

// Forks the starter: in `workDir`, stdio on `stdioFile` (neither a terminal
// nor /dev/null), `leakedFile` open without close-on-exec, two signals
// blocked and one ignored, a second thread running. With `hold` it stays
// until released, so the script can look at it.
Starter RunStarter(const std::string& workDir, const std::string& stdioFile,
                   const std::string& leakedFile, bool hold)
{
    int reportPipe[2];
    int releasePipe[2];
    if (pipe2(reportPipe, O_CLOEXEC) != 0 || pipe2(releasePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    Starter starter;
    starter.pid = fork();
    if (starter.pid < 0)
        throw std::runtime_error("fork failed");
    if (starter.pid == 0)
    {
        close(reportPipe[0]);
        close(releasePipe[1]);
        const int stdio = open(stdioFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const int leaked = open(leakedFile.c_str(), O_RDONLY);
        if (stdio < 0 || leaked < 0 || chdir(workDir.c_str()) != 0)
            _exit(120);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(stdio, fd);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        signal(SIGUSR1, SIG_IGN);
        setenv("STARTER_PID", std::to_string(getpid()).c_str(), 1);

        int idlePipe[2];
        if (pipe(idlePipe) != 0)
            _exit(121);
        std::thread second([fd = idlePipe[0]] {
            char c;
            while (read(fd, &c, 1) > 0)
            {
            }
        });
        second.detach();
        // Wait until the second thread really exists.
        while (ListDirectory("/proc/self/task").size() < 2)
            usleep(1000);

        StarterReport report;
        report.started = platform::StartUpdateScript("update/up.bat") ? 1 : 0;
        int status = 0;
        report.childLeft = waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD ? 0 : 1;
        for (const std::string& tid : ListDirectory("/proc/self/task"))
        {
            const int nice = OwnThreadNice(tid);
            report.niceLowest = std::min(report.niceLowest, nice);
            report.niceHighest = std::max(report.niceHighest, nice);
            ++report.threads;
        }
        if (write(reportPipe[1], &report, sizeof report) != sizeof report)
            _exit(122);
        if (hold)
        {
            char c;
            while (read(releasePipe[0], &c, 1) > 0)
            {
            }
        }
        _exit(0);
    }

    close(reportPipe[1]);
    close(releasePipe[0]);
    starter.releaseFd = releasePipe[1];
    if (read(reportPipe[0], &starter.report, sizeof starter.report) != sizeof starter.report)
        starter.report = StarterReport();
    close(reportPipe[0]);
    return starter;
}

int Release(Starter& starter)
{
    close(starter.releaseFd);
    starter.releaseFd = -1;
    int status = 0;
    waitpid(starter.pid, &status, 0);
    return status;
}

class UpdateScriptTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_aside.Write("leaked-marker", "x");
    }

    void TearDown() override
    {
        // The script ends by itself after a few seconds; one a failed test
        // left behind is stopped here.
        if (m_scriptPid > 0 && ProcessAlive(m_scriptPid))
        {
            kill(-m_scriptPid, SIGKILL);
            kill(m_scriptPid, SIGKILL);
        }
    }

    void WriteScript() { m_work.Write("update/up.bat", kScript); }

    Starter Start(bool hold)
    {
        return RunStarter(m_work.Path(), m_aside / "starter-stdio", m_aside / "leaked-marker",
                          hold);
    }

    // The script's pid, once it has written it.
    pid_t ScriptPid()
    {
        const std::string file = m_work / "pid.txt";
        WaitFor([&] { return ReadFile(file).find('\n') != std::string::npos; }, kScriptTimeoutMs);
        m_scriptPid = static_cast<pid_t>(std::atol(ReadFile(file).c_str()));
        return m_scriptPid;
    }

    bool WaitScriptDone()
    {
        const std::string file = m_work / "seen.txt";
        return WaitFor([&] { return ReadFile(file).find("end\n") != std::string::npos; },
                       kScriptTimeoutMs) &&
               WaitFor([&] { return !ProcessAlive(m_scriptPid); }, kScriptTimeoutMs);
    }

    TempDir m_work;  // the starter's working directory
    TempDir m_aside; // the starter's stdio and leaked file, outside it
    pid_t m_scriptPid = -1;
};

TEST_F(UpdateScriptTest, DetachedHiddenIdleOutlivesStarter)
{
    WriteScript();
    Starter starter = Start(false);
    const int starterStatus = Release(starter);
    ASSERT_TRUE(WIFEXITED(starterStatus) && WEXITSTATUS(starterStatus) == 0)
        << "starter status " << starterStatus;
    ASSERT_EQ(starter.report.started, 1);
    EXPECT_EQ(starter.report.childLeft, 0) << "the script or a helper stayed the starter's child";
    EXPECT_EQ(ReadFile(m_aside / "starter-stdio"), "") << "the hand-off printed something";

    // The starter has gone; the script is still ahead of its last line.
    EXPECT_FALSE(FileExists(m_work / "seen.txt")) << "the call waited for the script";

    const pid_t script = ScriptPid();
    ASSERT_GT(script, 0);
    // Look while it waits for `sleep`: its descriptors are then its own.
    const std::string children = "/proc/" + std::to_string(script) + "/task/" +
                                 std::to_string(script) + "/children";
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(children).empty(); }, kScriptTimeoutMs));

    const std::vector<std::string> stat =
        StatFields(ReadFile("/proc/" + std::to_string(script) + "/stat"));
    ASSERT_GT(stat.size(), static_cast<size_t>(kPolicy));
    EXPECT_EQ(StatField(stat, kPolicy), kSchedIdle);
    EXPECT_EQ(StatField(stat, kNice), 19);
    EXPECT_EQ(StatField(stat, kSession), script) << "not in a session of its own";
    EXPECT_EQ(StatField(stat, kPgrp), script);
    EXPECT_EQ(StatField(stat, kTty), 0) << "it has a controlling terminal";
    EXPECT_NE(StatField(stat, kPpid), starter.pid);
    EXPECT_NE(StatField(stat, kPpid), getpid());

    const std::map<int, std::string> fds = OpenFds(script);
    for (int fd = 0; fd <= 2; ++fd)
    {
        ASSERT_EQ(fds.count(fd), 1u) << "fd " << fd << " is closed";
        EXPECT_EQ(fds.at(fd), "/dev/null") << "fd " << fd;
    }
    // Beyond the standard streams only what the shell opened itself: the
    // script it reads.
    for (const auto& [fd, target] : fds)
    {
        if (fd > 2)
        {
            EXPECT_EQ(target, m_work / "update/up.bat") << "inherited fd " << fd;
        }
    }

    EXPECT_EQ(Link("/proc/" + std::to_string(script) + "/cwd"), m_work.Path());
    EXPECT_EQ(ReadFile(m_work / "signals.txt"),
              "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n")
        << "signals the starter blocked or ignored are still so in the script";

    ASSERT_TRUE(WaitScriptDone()) << "the script did not finish";
    EXPECT_EQ(ReadFile(m_work / "seen.txt"),
              m_work.Path() + "\n" + m_work.Path() + "\n" + "end\n");
    EXPECT_EQ(ReadFile(m_aside / "starter-stdio"), "");
}

TEST_F(UpdateScriptTest, CallerRaisedBeforeScriptRuns)
{
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    int expected = -20;
    if (geteuid() != 0)
    {
        rlimit limit{};
        getrlimit(RLIMIT_NICE, &limit);
        if (limit.rlim_cur != RLIM_INFINITY)
            expected = std::max(-20, 20 - static_cast<int>(limit.rlim_cur));
        if (expected >= before)
            GTEST_SKIP() << "this user may not lower its nice value (RLIMIT_NICE), nothing to raise";
    }

    WriteScript();
    Starter starter = Start(true);
    ASSERT_EQ(starter.report.started, 1);
    EXPECT_EQ(starter.report.threads, 2);
    EXPECT_EQ(starter.report.niceLowest, expected);
    EXPECT_EQ(starter.report.niceHighest, expected) << "a thread of the caller was left behind";

    // The script's first line saw the starter already raised.
    ASSERT_GT(ScriptPid(), 0);
    const std::vector<std::string> seen = StatFields(ReadFile(m_work / "starter.txt"));
    EXPECT_EQ(StatField(seen, 1), starter.pid);
    EXPECT_EQ(StatField(seen, kNice), expected);
    EXPECT_EQ(StatField(seen, kPolicy), 0) << "the caller took a policy other than SCHED_OTHER";

    Release(starter);
    ASSERT_TRUE(WaitScriptDone());
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before) << "the test process itself was changed";
}

TEST_F(UpdateScriptTest, MissingScriptLeavesNoTrace)
{
    struct Case
    {
        const char* what;
        void (*prepare)(const TempDir&);
    };
    const Case cases[] = {
        {"no update directory", [](const TempDir&) {}},
        {"update directory without the script", [](const TempDir& work) {
             mkdir((work / "update").c_str(), 0755);
         }},
        {"up.bat is a directory", [](const TempDir& work) {
             mkdir((work / "update").c_str(), 0755);
             mkdir((work / "update/up.bat").c_str(), 0755);
         }},
    };
    const int ownNice = getpriority(PRIO_PROCESS, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir work;
        c.prepare(work);
        const std::vector<std::string> before = ListDirectory(work.Path());
        const std::vector<std::string> updateBefore = ListDirectory(work / "update");
        Starter starter =
            RunStarter(work.Path(), m_aside / "starter-stdio", m_aside / "leaked-marker", false);
        Release(starter);
        EXPECT_EQ(starter.report.started, 0);
        EXPECT_EQ(starter.report.childLeft, 0);
        EXPECT_EQ(starter.report.niceLowest, ownNice) << "raised although nothing was started";
        EXPECT_EQ(ReadFile(m_aside / "starter-stdio"), "");
        EXPECT_EQ(ListDirectory(work.Path()), before);
        EXPECT_EQ(ListDirectory(work / "update"), updateBefore);
    }
}

} // namespace
