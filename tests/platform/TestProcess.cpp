/*
 * Starts real processes for the tests and sees that they do not outlive their object. A process is
 * either a direct child, collected with waitpid, or a detached one, which can only be signalled
 * and polled. The done flag says the object has nothing left to end: reaping, killing or being
 * moved from sets it, and the destructor kills whatever is still not done.
 */
#include "TestProcess.h"

#include "support/SampleAppRecord.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Runs in the forked child (the test program is single-threaded, so the
// C library may be used freely here).
[[noreturn]] void ExecSampleApp(const SampleAppOptions& options)
{
    // Done before the output file is opened, so a relative output path is taken from the new
    // directory. Exit status 126 means this setup failed, 127 that the exec did.
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0)
        _exit(126);
    if (!options.outputFile.empty())
    {
        const int out = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0)
            _exit(126);
        dup2(out, 1);
        dup2(out, 2);
        close(out);
    }
    // Cleared first, so values inherited from the test's own environment cannot stand in for
    // options left unset.
    unsetenv("SAMPLE_APP_RECORD");
    unsetenv("SAMPLE_APP_MODE");
    unsetenv("SAMPLE_APP_LIFETIME");
    if (!options.record.empty())
        setenv("SAMPLE_APP_RECORD", options.record.c_str(), 1);
    if (options.ignoreQuit)
        setenv("SAMPLE_APP_MODE", "ignore-quit", 1);
    if (!options.lifetime.empty())
        setenv("SAMPLE_APP_LIFETIME", options.lifetime.c_str(), 1);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SAMPLE_APP_BINARY));
    for (const std::string& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SAMPLE_APP_BINARY, argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test program.
    _exit(127);
}

} // namespace

TestProcess TestProcess::SampleApp(const SampleAppOptions& options)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        ExecSampleApp(options);
    return TestProcess(pid, true);
}

// Forks twice: the middle process starts the application, sends its pid through the pipe and
// exits, which leaves the application running as no child of the caller.
TestProcess TestProcess::DetachedSampleApp(const SampleAppOptions& options)
{
    int channel[2];
    if (pipe(channel) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t middle = fork();
    if (middle < 0)
        throw std::runtime_error("fork failed");
    if (middle == 0)
    {
        close(channel[0]);
        const pid_t app = fork();
        if (app == 0)
        {
            close(channel[1]);
            ExecSampleApp(options);
        }
        // A failed second fork sends -1, which the caller refuses below.
        const long sent = app;
        _exit(write(channel[1], &sent, sizeof sent) == sizeof sent ? 0 : 1);
    }
    // Closed before reading: with a write end still open here, the read would never see end of
    // file if the middle process died without writing.
    close(channel[1]);
    long app = -1;
    const ssize_t got = read(channel[0], &app, sizeof app);
    close(channel[0]);
    waitpid(middle, nullptr, 0);
    if (got != sizeof app || app <= 0)
        throw std::runtime_error("could not start a detached process");
    return TestProcess(static_cast<pid_t>(app), false);
}

TestProcess TestProcess::Exec(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return TestProcess(pid, true);
}

TestProcess::TestProcess(TestProcess&& other) noexcept
    : m_pid(other.m_pid), m_child(other.m_child), m_done(other.m_done)
{
    // Keeps the moved-from object's destructor from killing the process that now belongs to the
    // new one.
    other.m_done = true;
}

TestProcess::~TestProcess()
{
    if (!m_done)
        Kill();
}

bool TestProcess::WaitEndedNotReaped(int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        siginfo_t info;
        // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid tells that
        // case apart. WNOWAIT leaves the child to be reaped later.
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == m_pid)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns the raw wait status, or -1 for a detached or finished process, a failed wait or a
// timeout. After a timeout the process is not marked done, so a later Reap or Kill can still act
// on it.
int TestProcess::Reap(int timeoutMs)
{
    if (m_done || !m_child)
        return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        const pid_t got = waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid)
        {
            m_done = true;
            return status;
        }
        if (got < 0 && errno != EINTR)
        {
            m_done = true;
            return -1;
        }
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TestProcess::Kill()
{
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (m_done)
        return;
    kill(m_pid, SIGKILL);
    if (m_child)
    {
        Reap(10000);
        return;
    }
    // A detached process cannot be waited for, so its end is polled for up to ten seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ProcessAlive(m_pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_done = true;
}
