// POSIX side of the platform layer. The quit request is SIGTERM, sent through
// a pidfd where the kernel has them; the update script runs under /bin/sh,
// detached from us, at idle priority; the data directory is locked with
// flock and files are replaced with rename.
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// The state field of a /proc/<pid>/stat text: the command name may hold
// blanks and parentheses, so the state follows the last ')'.
char StateInStat(const char* text)
{
    const char* close = std::strrchr(text, ')');
    return (close && close[1] == ' ') ? close[2] : '\0';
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
    const char state = StateInStat(buffer);
    return state == 'Z' || state == 'X';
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

int PidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int PidfdSendSignal(int pidfd, int signal)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    (void)pidfd;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
}

// What identifies a process we started, kept from right after its start.
struct Hold
{
    pid_t pid;
    int pidfd;  // -1 where the kernel has no pidfds
    int procfd; // /proc/<pid> when there is no pidfd; -1 where that fails too
};

enum class Life
{
    Running,
    Ended, // still known to the system (a zombie)
    Gone   // reaped: the id may already name another process
};

Life LifeOf(const Hold& hold)
{
    if (hold.pidfd >= 0)
    {
        // Readable once the process has exited; signal 0 fails once it has
        // been reaped.
        pollfd ready{hold.pidfd, POLLIN, 0};
        int polled;
        do
            polled = poll(&ready, 1, 0);
        while (polled == -1 && errno == EINTR);
        if (polled <= 0)
            return Life::Running;
        return (PidfdSendSignal(hold.pidfd, 0) == -1 && errno == ESRCH) ? Life::Gone : Life::Ended;
    }
    if (hold.procfd >= 0)
    {
        // The open /proc entry belongs to this process alone: once it has
        // been reaped, nothing can be opened through it any more.
        const int stat = openat(hold.procfd, "stat", O_RDONLY | O_CLOEXEC);
        if (stat < 0)
            return (errno == ENOENT || errno == ESRCH) ? Life::Gone : Life::Running;
        char buffer[1024];
        const ssize_t length = read(stat, buffer, sizeof buffer - 1);
        close(stat);
        if (length <= 0)
            return length == 0 || errno == ESRCH ? Life::Gone : Life::Running;
        buffer[length] = '\0';
        const char state = StateInStat(buffer);
        return (state == 'Z' || state == 'X') ? Life::Ended : Life::Running;
    }
    if (!HasEnded(hold.pid))
        return Life::Running;
    return (kill(hold.pid, 0) == -1 && errno == ESRCH) ? Life::Gone : Life::Ended;
}

// Waits up to `ns` for the held process to end; true when it has.
bool WaitForEnd(const Hold& hold, long long ns)
{
    const long long deadline = MonotonicNs() + ns;
    for (;;)
    {
        if (LifeOf(hold) != Life::Running)
            return true;
        const long long left = deadline - MonotonicNs();
        if (left <= 0)
            return false;
        if (hold.pidfd >= 0)
        {
            pollfd ready{hold.pidfd, POLLIN, 0};
            poll(&ready, 1, static_cast<int>((left + kNsPerMs - 1) / kNsPerMs));
        }
        else
            SleepNs(left < kPollIntervalNs ? left : kPollIntervalNs);
    }
}

void Release(const Hold& hold)
{
    if (hold.pidfd >= 0)
        close(hold.pidfd);
    if (hold.procfd >= 0)
        close(hold.procfd);
}

// The holds, guarded by HoldsLock(). Never freed: they last as long as the
// process.
std::mutex& HoldsLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::vector<Hold>& Holds()
{
    static std::vector<Hold>* holds = new std::vector<Hold>;
    return *holds;
}

// The hold for `pid`, or null; called with HoldsLock() taken.
const Hold* FindHold(long pid)
{
    for (const Hold& hold : Holds())
        if (hold.pid == pid)
            return &hold;
    return nullptr;
}

// 0 and negative values would address process groups, and a value that does
// not fit pid_t would be cut down to some other process.
bool IsSinglePid(long pid)
{
    return pid > 0 && pid <= static_cast<long>(INT_MAX) && static_cast<long>(static_cast<pid_t>(pid)) == pid;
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

// Writes "exit N\n" into `report`; only system calls, as after a fork.
void WriteReport(const char* report, int status)
{
    char text[32] = "exit ";
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(status < 0 ? -status : status);
    do
        digits[count++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0 && count < 11);
    std::size_t at = 5;
    if (status < 0)
        text[at++] = '-';
    while (count > 0)
        text[at++] = digits[--count];
    text[at++] = '\n';
    const int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t ignored = write(fd, text, at);
    (void)ignored;
    fsync(fd);
    close(fd);
}

void SyncFolder(const char* dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// The script's files, prepared before forking: after it, only system calls.
struct ScriptFiles
{
    const char* claim = nullptr;   // taken before the script runs
    const char* running = nullptr; // where the claim waits while it runs, with a report
    const char* claimDir = nullptr;
    const char* report = nullptr;  // "exit N" once it ends
    const char* log = nullptr;     // its output
};

[[noreturn]] void RunScript(int devNull, int holdFd, int holdPeer, int openMax, char* const argv[],
                            const ScriptFiles& files)
{
    close(holdPeer);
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

    // Held back until the launcher has raised its own priority and says go;
    // the end of the stream without it means the launcher died first.
    char go = 0;
    ssize_t got;
    while ((got = read(holdFd, &go, 1)) == -1 && errno == EINTR)
    {
    }
    if (got != 1)
        _exit(0);

    if (files.claim)
    {
        if ((files.running ? rename(files.claim, files.running) : unlink(files.claim)) != 0)
            _exit(0);
        SyncFolder(files.claimDir);
    }

    CloseFrom(3, openMax);
    if (!files.report)
    {
        execve(kShell, argv, environ);
        _exit(127);
    }

    // This process stays to learn how the script ended.
    const pid_t script = fork();
    if (script == 0)
    {
        const int log = open(files.log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (log >= 0)
        {
            dup2(log, 1);
            dup2(log, 2);
        }
        execve(kShell, argv, environ);
        _exit(127);
    }
    int status = 0;
    pid_t reaped;
    do
        reaped = script > 0 ? waitpid(script, &status, 0) : -1;
    while (reaped == -1 && errno == EINTR);
    const int code = reaped == -1 ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    WriteReport(files.report, code);
    // Failed: the claim back, so a later start offers the update again.
    if (code == 0)
        unlink(files.running);
    else
        rename(files.running, files.claim);
    SyncFolder(files.claimDir);
    _exit(0);
}

// The directory part of `path`, "." when it has none.
std::string DirectoryOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory entry changes in `dir` to the disk.
bool SyncDirectory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0 || errno == EINVAL; // some file systems cannot
    close(fd);
    return synced;
}

std::string ErrorText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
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

bool UsesWindowsPaths()
{
    return false;
}

std::vector<std::string> CommandLine(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

int QuitSignalNumber()
{
    return SIGTERM;
}

void HoldProcess(long pid)
{
    if (!IsSinglePid(pid))
        return;
    Hold hold{static_cast<pid_t>(pid), PidfdOpen(static_cast<pid_t>(pid)), -1};
    bool gone = hold.pidfd < 0 && errno == ESRCH;
    if (hold.pidfd < 0 && !gone)
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld", pid);
        hold.procfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Without the entry while /proc itself is there, the process is gone.
        gone = hold.procfd < 0 && errno == ENOENT && access("/proc/self", F_OK) == 0;
    }

    std::lock_guard<std::mutex> guard(HoldsLock());
    std::vector<Hold>& holds = Holds();
    for (auto it = holds.begin(); it != holds.end(); ++it)
        if (it->pid == hold.pid)
        {
            Release(*it);
            holds.erase(it);
            break;
        }
    if (!gone)
        holds.push_back(hold);
}

QuitResult RequestQuit(long pid)
{
    if (!IsSinglePid(pid))
        return QuitResult::NoProcess;
    std::lock_guard<std::mutex> guard(HoldsLock());
    const Hold* hold = FindHold(pid);
    if (!hold)
        return QuitResult::NoProcess;

    switch (LifeOf(*hold))
    {
    case Life::Gone:
        return QuitResult::NoProcess;
    case Life::Ended:
        return QuitResult::Ok;
    case Life::Running:
        break;
    }

    const int sent = hold->pidfd >= 0 ? PidfdSendSignal(hold->pidfd, SIGTERM) : kill(hold->pid, SIGTERM);
    if (sent == -1)
    {
        switch (errno)
        {
        case ESRCH:
            return LifeOf(*hold) == Life::Ended ? QuitResult::Ok : QuitResult::NoProcess;
        case EPERM:
            return QuitResult::AccessDenied;
        case EINVAL:
            return QuitResult::BadSignal;
        default:
            return QuitResult::Error;
        }
    }
    return WaitForEnd(*hold, kQuitWaitNs) ? QuitResult::Ok : QuitResult::Error;
}

bool IsRunning(long pid)
{
    if (!IsSinglePid(pid))
        return false;
    std::lock_guard<std::mutex> guard(HoldsLock());
    const Hold* hold = FindHold(pid);
    return hold && LifeOf(*hold) == Life::Running;
}

bool TreeIsRunning(long pid)
{
    if (IsRunning(pid))
        return true;
    if (!IsSinglePid(pid))
        return false;
#ifdef __linux__
    // Its group's members that have not ended (a zombie has).
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool running = false;
    while (const dirent* entry = readdir(proc))
    {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || std::strlen(entry->d_name) > 20)
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything but
        // ends at the last ')'.
        const char* after = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        long group = 0;
        if (after && std::sscanf(after + 1, " %c %ld %ld", &state, &parent, &group) == 3 && group == pid &&
            state != 'Z' && state != 'X')
        {
            running = true;
            break;
        }
    }
    closedir(proc);
    return running;
#else
    return false;
#endif
}

bool StartUpdateScript(const std::string& script, const std::string& claim, const std::string& report)
{
    struct stat info{};
    if (script.empty() || stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (access(kShell, X_OK) != 0)
        return false;
    if (!claim.empty() && lstat(claim.c_str(), &info) != 0)
        return false;

    // Prepared before forking: the children may only make system calls.
    char shellName[] = "sh";
    // A script name starting with '-' would be an option to the shell.
    const std::string path = script[0] == '-' ? "./" + script : script;
    std::vector<char> scriptArg(path.begin(), path.end());
    scriptArg.push_back('\0');
    char* const argv[] = {shellName, scriptArg.data(), nullptr};
    const std::string claimDir = DirectoryOf(claim);
    const bool reporting = !claim.empty() && !report.empty();
    const std::string running = claim + ".running";
    const std::string log = report + ".log";
    ScriptFiles files;
    if (!claim.empty())
    {
        files.claim = claim.c_str();
        files.claimDir = claimDir.c_str();
    }
    if (reporting)
    {
        files.running = running.c_str();
        files.report = report.c_str();
        files.log = log.c_str();
    }

    long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax < 0 || openMax > INT_MAX)
        openMax = 65536;

    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return false;
    devNull = AboveStandardStreams(devNull);
    // A socket pair, not a pipe: telling a script that died meanwhile to go
    // must not raise SIGPIPE here.
    int hold[2];
    if (devNull < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0)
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
            RunScript(devNull, hold[0], hold[1], static_cast<int>(openMax), argv, files);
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
    {
        RaiseOwnPriority();
        const char go = 'g';
        ssize_t sent;
        do
            sent = send(hold[1], &go, 1, MSG_NOSIGNAL);
        while (sent == -1 && errno == EINTR);
        started = sent == 1;
    }
    close(hold[1]);
    return started;
}

EntryKind Examine(const std::string& path)
{
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? EntryKind::Missing : EntryKind::Other;
    if (S_ISLNK(info.st_mode))
        return EntryKind::Link;
    if (S_ISDIR(info.st_mode))
        return EntryKind::Directory;
    if (S_ISREG(info.st_mode))
        return EntryKind::File;
    return EntryKind::Other;
}

bool ReadRegularFile(const std::string& path, const TakeBytes& take)
{
    // O_NONBLOCK: a pipe put where a file was expected must not hold the
    // open; a regular file ignores it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info{};
    bool read = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    unsigned char buffer[64 * 1024];
    while (read)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            read = got == 0;
            break;
        }
        take(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return read;
}

LockResult LockDirectory(const std::string& dir, std::string& error)
{
    // The directories this process holds, by device and inode.
    static std::vector<std::pair<dev_t, ino_t>> held;

    // flock on the directory itself: nothing is created, and the lock goes
    // with the descriptor, which lives (close-on-exec) until the process ends.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || fstat(fd, &info) != 0)
    {
        error = ErrorText("cannot open `" + dir + "'", errno);
        if (fd >= 0)
            close(fd);
        return LockResult::Failed;
    }
    for (const auto& id : held)
    {
        if (id.first == info.st_dev && id.second == info.st_ino)
        {
            close(fd);
            return LockResult::Held;
        }
    }
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
    {
        held.emplace_back(info.st_dev, info.st_ino);
        return LockResult::Held;
    }
    const int failure = errno;
    close(fd);
    if (failure == EWOULDBLOCK)
        return LockResult::Busy;
    error = ErrorText("cannot lock `" + dir + "'", failure);
    return LockResult::Failed;
}

bool ReplaceFile(const std::string& path, const std::string& content, std::string& error)
{
    const std::string temporary = path + ".new";
    // Whatever stands at the temporary name (a leftover, or a link) goes, not
    // what it may point to.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
    {
        error = ErrorText("cannot remove `" + temporary + "'", errno);
        return false;
    }
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        error = ErrorText("cannot create `" + temporary + "'", errno);
        return false;
    }
    const char* data = content.data();
    std::size_t left = content.size();
    int failure = 0;
    while (left > 0 && failure == 0)
    {
        const ssize_t written = write(fd, data, left);
        if (written < 0 && errno != EINTR)
            failure = errno;
        else if (written > 0)
        {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (failure == 0 && fsync(fd) != 0)
        failure = errno;
    if (close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno;
    if (failure != 0)
    {
        unlink(temporary.c_str());
        error = ErrorText("cannot write `" + path + "'", failure);
        return false;
    }
    SyncDirectory(DirectoryOf(path));
    return true;
}

bool FlushFiles(const std::string& dir, std::size_t count, const std::function<std::string(std::size_t)>& file,
                std::string& error)
{
    (void)count;
    (void)file;
#ifdef __linux__
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        error = ErrorText("cannot open `" + dir + "'", errno);
        return false;
    }
    // One call for data and names alike, however many files there are.
    const int failure = syncfs(fd) == 0 ? 0 : errno;
    close(fd);
    if (failure != 0)
    {
        error = ErrorText("cannot flush the files in `" + dir + "' to the disk", failure);
        return false;
    }
    return true;
#else
    (void)dir;
    (void)error;
    sync();
    return true;
#endif
}

void FileView::Close()
{
    if (m_data && m_size > 0)
        munmap(const_cast<unsigned char*>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
}

bool FileView::Open(const std::string& path, std::string& error)
{
    Close();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = ErrorText("cannot open `" + path + "'", errno);
        return false;
    }
    struct stat info{};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = "cannot read `" + path + "': not a regular file";
        close(fd);
        return false;
    }
    if (info.st_size > 0)
    {
        void* data = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (data == MAP_FAILED)
        {
            error = ErrorText("cannot map `" + path + "'", errno);
            close(fd);
            return false;
        }
        // Read once, front to back.
        madvise(data, static_cast<std::size_t>(info.st_size), MADV_SEQUENTIAL);
        m_data = static_cast<const unsigned char*>(data);
        m_size = static_cast<std::size_t>(info.st_size);
    }
    close(fd); // the mapping keeps the file
    return true;
}

FileBuild::~FileBuild()
{
    Discard();
}

void FileBuild::Discard()
{
    if (m_data)
        munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
    if (m_file >= 0)
    {
        close(static_cast<int>(m_file));
        unlink(m_path.c_str());
    }
    m_file = -1;
}

bool FileBuild::Create(const std::string& path, std::uint64_t size, std::string& error)
{
    Discard();
    m_path = path;
    // Whatever stands at the name (a leftover, or a link) goes, not what it
    // may point to.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        error = ErrorText("cannot remove `" + path + "'", errno);
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        error = ErrorText("cannot create `" + path + "'", errno);
        return false;
    }
    m_file = fd;
    if (size > static_cast<std::uint64_t>(SSIZE_MAX))
    {
        error = ErrorText("cannot create `" + path + "'", EFBIG);
        Discard();
        return false;
    }
    // Sparse, its blocks taken as it is written: reserved ahead
    // (posix_fallocate) they would be read back as zeros page by page when
    // first written through the mapping, several times the cost of writing
    // them. So the disk is asked first whether it has the room; should it
    // fill up meanwhile, Write() tells.
    struct statvfs disk{};
    if (size > 0 && fstatvfs(fd, &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < size)
    {
        error = ErrorText("cannot write `" + path + "'", ENOSPC);
        Discard();
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        error = ErrorText("cannot write `" + path + "'", errno);
        Discard();
        return false;
    }
    if (size > 0)
    {
        void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED)
        {
            error = ErrorText("cannot map `" + path + "'", errno);
            Discard();
            return false;
        }
        m_data = static_cast<unsigned char*>(data);
        m_size = static_cast<std::size_t>(size);
    }
    return true;
}

namespace
{
// The guard of the thread writing through a FileBuild's mapping (Write):
// where to go back to when the system cannot give the page a block.
thread_local sigjmp_buf* t_writeGuard = nullptr;

void OnBusError(int signal, siginfo_t*, void*)
{
    if (t_writeGuard)
        siglongjmp(*t_writeGuard, 1);
    // Not a write of ours: the fault it always was.
    struct sigaction fault{};
    fault.sa_handler = SIG_DFL;
    sigaction(signal, &fault, nullptr);
    raise(signal);
}
} // namespace

bool FileBuild::Prepare(std::size_t offset, std::size_t size)
{
#if defined(__linux__)
    const int kPopulateWrite = 23; // MADV_POPULATE_WRITE, newer than some headers
    if (!m_data || offset >= m_size)
        return false;
    return madvise(m_data + offset, std::min(size, m_size - offset), kPopulateWrite) == 0;
#else
    (void)offset;
    (void)size;
    return false;
#endif
}

bool FileBuild::Write(const std::function<void()>& fill, std::string& error)
{
    static const bool installed = [] {
        struct sigaction guard{};
        guard.sa_sigaction = OnBusError;
        guard.sa_flags = SA_SIGINFO;
        sigemptyset(&guard.sa_mask);
        return sigaction(SIGBUS, &guard, nullptr) == 0;
    }();
    (void)installed;
    sigjmp_buf back;
    if (sigsetjmp(back, 1) != 0)
    {
        t_writeGuard = nullptr;
        error = ErrorText("cannot write `" + m_path + "'", ENOSPC);
        return false;
    }
    t_writeGuard = &back;
    fill();
    t_writeGuard = nullptr;
    return true;
}

bool FileBuild::Commit(const std::string& target, bool executable, std::string& error)
{
    const int fd = static_cast<int>(m_file);
    int failure = 0;
    // Written back while the run goes on; the flush before the summary waits
    // for it.
    if (m_data && msync(m_data, m_size, MS_ASYNC) != 0)
        failure = errno;
    // The old file's permissions, or those the new one was created with
    // (the process's umask applied), as the library leaves a file it writes.
    struct stat permissions{};
    if (lstat(target.c_str(), &permissions) != 0 || !S_ISREG(permissions.st_mode))
        fstat(fd, &permissions);
    mode_t mode = permissions.st_mode & 07777;
    mode = executable ? (mode | S_IXUSR) : (mode & ~S_IXUSR);
    if (failure == 0 && fchmod(fd, mode) != 0)
        failure = errno;
#ifdef __linux__
    if (failure == 0 && m_size > 0 && sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        failure = errno;
#endif
    if (failure == 0 && rename(m_path.c_str(), target.c_str()) != 0)
        failure = errno;
    if (failure != 0)
    {
        error = ErrorText("cannot write `" + target + "'", failure);
        Discard();
        return false;
    }
    if (m_data)
        munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
    close(fd);
    m_file = -1;
    return true;
}

DiskError KindOfError(const std::string& text)
{
    const auto mentions = [&text](std::initializer_list<int> codes) {
        for (const int code : codes)
            if (text.find(std::strerror(code)) != std::string::npos)
                return true;
        return false;
    };
#ifdef EDQUOT
    if (mentions({ENOSPC, EDQUOT, EFBIG}))
#else
    if (mentions({ENOSPC, EFBIG}))
#endif
        return DiskError::Full;
    if (mentions({EACCES, EROFS, EPERM, ENOTDIR}))
        return DiskError::NotWritable;
    return DiskError::Other;
}

void ReleaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::string UserStateDirectory()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/launcher";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/launcher";
    return std::string();
}

bool ExecutableFlagIs(const std::string& path, bool executable)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return false;
    return ((status.st_mode & S_IXUSR) != 0) == executable;
}

} // namespace platform
