// POSIX side of the platform layer. The quit request is SIGTERM; the update
// script runs under /bin/sh, detached from us, at idle priority.
#include "platform/Platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform
{

namespace
{

const char kShell[] = "/bin/sh";

const long long kNsPerMs = 1000000;
const long long kQuitWaitNs = 500 * kNsPerMs;
const long long kPollIntervalNs = 5 * kNsPerMs;

long long MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void SleepNs(long long ns)
{
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    pause.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR)
    {
    }
}

// A zombie has ended even though kill(pid, 0) still reaches it.
bool IsZombieInProc(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    char buffer[1024];
    const size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[length] = '\0';
    // The command name may hold blanks and parentheses: the state follows
    // the last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (!close || close[1] != ' ')
        return false;
    return close[2] == 'Z' || close[2] == 'X';
}

bool HasEnded(pid_t pid)
{
    // Our own child (the usual case: started by wxExecute) stays a zombie
    // until wx reaps it, so look without reaping.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int result;
    do
        result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (result == -1 && errno == EINTR);
    if (result == 0)
        return info.si_pid == pid;
    if (errno != ECHILD)
        return false;
    if (kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    return IsZombieInProc(pid);
}

// Keeps a descriptor clear of 0..2, which the script's child overwrites
// with /dev/null.
int AboveStandardStreams(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The lowest nice value this process may take: -20 with the privilege,
// otherwise what RLIMIT_NICE grants (its ceiling is 20 - limit).
int LowestAllowedNice()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -20;
    const long lowest = 20 - static_cast<long>(limit.rlim_cur);
    return lowest < -20 ? -20 : (lowest > 19 ? 19 : static_cast<int>(lowest));
}

// Nice values belong to threads on Linux: raise every thread of the process,
// the calling one first. Failures are ignored.
void RaiseOwnPriority()
{
    const int tryFirst = -20;
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (current == -1 && errno != 0)
        return;
    int target = tryFirst;
    if (setpriority(PRIO_PROCESS, 0, target) != 0)
    {
        target = LowestAllowedNice();
        if (target >= current || setpriority(PRIO_PROCESS, 0, target) != 0)
            return;
    }
#ifdef __linux__
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    while (const dirent* entry = readdir(tasks))
    {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid == self)
            continue;
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno == 0 && nice > target)
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target);
    }
    closedir(tasks);
#endif
}

// Everything below runs between fork and exec of a possibly multi-threaded
// process: system calls only, no allocation.

void CloseFrom(int first, int openMax)
{
#if defined(__linux__) && defined(SYS_close_range)
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (int fd = first; fd < openMax; ++fd)
        close(fd);
}

[[noreturn]] void RunScript(int devNull, int holdRead, int holdWrite, int openMax,
                            char* const argv[])
{
    close(holdWrite);
    setsid();

    // Lowered before anything else, so nothing of the script ever runs
    // above idle priority; a real-time policy is never taken.
#ifdef SCHED_IDLE
    sched_param idle{};
    idle.sched_priority = 0;
    sched_setscheduler(0, SCHED_IDLE, &idle);
#endif
    setpriority(PRIO_PROCESS, 0, 19);

    for (int fd = 0; fd <= 2; ++fd)
        dup2(devNull, fd);

    // A clean slate of signals: what the launcher blocked or ignored is
    // none of the script's business.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &byDefault, nullptr);

    // Held back until the launcher has raised its own priority and closed
    // its end of the pipe.
    char go;
    while (read(holdRead, &go, 1) == -1 && errno == EINTR)
    {
    }

    CloseFrom(3, openMax);
    execve(kShell, argv, environ);
    _exit(127);
}

} // namespace

bool CanStart(const std::string& program)
{
    if (program.empty())
        return false;
    const auto runnable = [](const std::string& path) {
        struct stat info;
        return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos)
        return runnable(program);

    const char* path = std::getenv("PATH");
    const std::string dirs = (path && *path) ? path : "/bin:/usr/bin";
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (runnable((dir.empty() ? std::string(".") : dir) + "/" + program))
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

int QuitSignalNumber()
{
    return SIGTERM;
}

QuitResult RequestQuit(long pid)
{
    // 0 and negative values would address process groups, and a value that
    // does not fit pid_t would be cut down to some other process.
    if (pid <= 0 || pid > static_cast<long>(INT_MAX) ||
        static_cast<long>(static_cast<pid_t>(pid)) != pid)
        return QuitResult::NoProcess;
    const pid_t target = static_cast<pid_t>(pid);

    if (kill(target, SIGTERM) == -1)
    {
        switch (errno)
        {
        case ESRCH:
            return QuitResult::NoProcess;
        case EPERM:
            return QuitResult::AccessDenied;
        case EINVAL:
            return QuitResult::BadSignal;
        default:
            return QuitResult::Error;
        }
    }

    const long long deadline = MonotonicNs() + kQuitWaitNs;
    for (;;)
    {
        if (HasEnded(target))
            return QuitResult::Ok;
        const long long left = deadline - MonotonicNs();
        if (left <= 0)
            return QuitResult::Error;
        SleepNs(left < kPollIntervalNs ? left : kPollIntervalNs);
    }
}

bool IsRunning(long pid)
{
    if (pid <= 0 || pid > static_cast<long>(INT_MAX))
        return false;
    return !HasEnded(static_cast<pid_t>(pid));
}

bool StartUpdateScript(const std::string& script)
{
    struct stat info{};
    if (script.empty() || stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (access(kShell, X_OK) != 0)
        return false;

    // Prepared before forking: the children may only make system calls.
    char shellName[] = "sh";
    // A script name starting with '-' would be an option to the shell.
    const std::string path = script[0] == '-' ? "./" + script : script;
    std::vector<char> scriptArg(path.begin(), path.end());
    scriptArg.push_back('\0');
    char* const argv[] = {shellName, scriptArg.data(), nullptr};

    long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax < 0 || openMax > INT_MAX)
        openMax = 65536;

    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return false;
    devNull = AboveStandardStreams(devNull);
    int hold[2];
    if (devNull < 0 || pipe2(hold, O_CLOEXEC) != 0)
    {
        if (devNull >= 0)
            close(devNull);
        return false;
    }
    hold[0] = AboveStandardStreams(hold[0]);
    hold[1] = AboveStandardStreams(hold[1]);
    if (hold[0] < 0 || hold[1] < 0)
    {
        close(devNull);
        if (hold[0] >= 0)
            close(hold[0]);
        if (hold[1] >= 0)
            close(hold[1]);
        return false;
    }

    // Double fork: the intermediate child ends at once, so the script is
    // never our child and nobody here has to wait for it.
    const pid_t intermediate = fork();
    if (intermediate == 0)
    {
        const pid_t script = fork();
        if (script == 0)
            RunScript(devNull, hold[0], hold[1], static_cast<int>(openMax), argv);
        _exit(script > 0 ? 0 : 1);
    }

    close(hold[0]);
    close(devNull);
    bool started = false;
    if (intermediate > 0)
    {
        int status = 0;
        pid_t reaped;
        do
            reaped = waitpid(intermediate, &status, 0);
        while (reaped == -1 && errno == EINTR);
        // Reaped by someone else (SIGCHLD ignored): the fork is assumed to
        // have worked, the only thing the status could have told.
        started = reaped == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    if (started)
        RaiseOwnPriority();
    // Closing our end releases the script (it reads end-of-file); a write
    // could raise SIGPIPE here if the script had been killed meanwhile.
    close(hold[1]);
    return started;
}

} // namespace platform
