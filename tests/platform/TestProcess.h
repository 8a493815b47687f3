// A process started by a platform test and stopped by it again, whatever the
// test's outcome: the destructor kills what is still running.
#ifndef LAUNCHER_TESTS_PLATFORM_TESTPROCESS_H
#define LAUNCHER_TESTS_PLATFORM_TESTPROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

struct SampleAppOptions
{
    std::string record;    // SAMPLE_APP_RECORD; "" leaves it unset
    bool ignoreQuit = false;
    std::string lifetime;  // SAMPLE_APP_LIFETIME in seconds; "" leaves it unset
    std::vector<std::string> args;
    std::string workDir;   // "" keeps the test's own
    std::string outputFile; // stdout and stderr go here; "" keeps the test's
};

class TestProcess
{
public:
    // Our own child, as wxExecute would start it.
    static TestProcess SampleApp(const SampleAppOptions& options);
    // The same, but reparented away at once: not our child.
    static TestProcess DetachedSampleApp(const SampleAppOptions& options);
    // Our child running `argv` (argv[0] is the program's path).
    static TestProcess Exec(const std::vector<std::string>& argv);

    TestProcess(TestProcess&& other) noexcept;
    TestProcess& operator=(TestProcess&&) = delete;
    ~TestProcess();

    pid_t Pid() const { return m_pid; }
    bool IsChild() const { return m_child; }

    // Child only: waits up to `timeoutMs` until it has ended, without
    // reaping it. false when it is still running.
    bool WaitEndedNotReaped(int timeoutMs) const;
    // Child only: reaps it, waiting up to `timeoutMs`. The wait status, or -1
    // when it did not end in time.
    int Reap(int timeoutMs = 10000);
    // Kills it (SIGKILL) and waits until it has gone.
    void Kill();

private:
    TestProcess(pid_t pid, bool child) : m_pid(pid), m_child(child) {}

    pid_t m_pid;
    bool m_child;
    bool m_done = false;
};

#endif
