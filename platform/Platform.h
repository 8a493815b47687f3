// Operating-system services of the launcher: asking the launched application
// to quit, handing over to the update script, and the file operations whose
// safety depends on the platform (links, locks, durable replacement). One
// implementation file per platform, chosen by the build; nothing here
// depends on the GUI library.
#ifndef LAUNCHER_PLATFORM_PLATFORM_H
#define LAUNCHER_PLATFORM_PLATFORM_H

#include <string>

namespace platform
{

// Outcome of a quit request, one kind for each wxKillError value.
enum class QuitResult
{
    Ok,           // the process ended within the wait
    BadSignal,    // the request cannot be expressed on this platform
    AccessDenied, // the process may not be signalled by us
    NoProcess,    // there is no such process
    Error         // anything else, including "still running after the wait"
};

// Whether `program`, the first word of a command line, names something that
// can be started. On POSIX the start itself cannot tell: the GUI library's
// asynchronous start returns a process id before the program is looked up.
// There a program is looked up as execvp would (along PATH unless it holds a
// '/'); where the start reports its own failure, this is always true.
bool CanStart(const std::string& program);

// The number logged as "signal" for a quit request: 15 (SIGTERM) on POSIX,
// 3 on Windows, where a quit message is posted instead.
int QuitSignalNumber();

// Asks process `pid` to quit, never by force, and waits up to 500 ms for it
// to end. Only that process is asked, not its children. A child of ours that
// has ended counts as ended and is left for its owner (the GUI library) to
// reap. A pid of 0 or less names no single process: NoProcess.
QuitResult RequestQuit(long pid);

// Whether process `pid` (one we started) is still running: false once it
// has ended, also while it waits to be reaped.
bool IsRunning(long pid);

// Starts the update script `script` ('/'-separated, relative to the working
// directory, which it runs in) as an independent process with the platform's
// command interpreter: hidden (no terminal or window, no inherited handles),
// at the lowest scheduling priority, running only once this process has
// raised its own priority as far as it may, and never waited for. Returns
// false when the script could not be started (a script that is missing or
// not a regular file counts as not started).
//
// `claim`, unless empty, makes the start happen at most once: the file is
// removed just before the script runs, durably, and the script does not run
// when it cannot be removed (another start took it). Where the platform
// allows, a script not yet released when this process dies never runs, and
// the claim stays for a later start.
bool StartUpdateScript(const std::string& script, const std::string& claim = std::string());

// What stands at `path`, looked at without following a link that stands
// there: a symbolic link, or on Windows a junction or other reparse point.
enum class EntryKind
{
    Missing,
    File,      // a regular file
    Directory,
    Link,
    Other      // a device, a pipe, a socket; or it cannot be examined
};
EntryKind Examine(const std::string& path);

enum class LockResult
{
    Held,  // this process holds the lock
    Busy,  // another process holds it
    Failed // it cannot be taken (the reason in `error`)
};

// Takes an exclusive lock on directory `dir` (which must exist) for the rest
// of this process's life: the system releases it when the process ends,
// however it ends, and no process started from this one inherits it. Never
// waits for another holder.
LockResult LockDirectory(const std::string& dir, std::string& error);

// Replaces file `path` by one holding `content`, so that a crash or a power
// loss at any moment leaves either the old file or the new one: the new one
// is written beside it, flushed to the disk, and renamed over it. Neither
// the file nor the one written beside it is written through a link. False
// with the reason in `error` when it fails; the old file is then unchanged.
bool ReplaceFile(const std::string& path, const std::string& content, std::string& error);

} // namespace platform

#endif
