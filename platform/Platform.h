// Operating-system services of the launcher: asking the launched application
// to quit, handing over to the update script, and the file operations whose
// safety depends on the platform (links, locks, durable replacement). One
// implementation file per platform, chosen by the build; nothing here
// depends on the GUI library.
#ifndef LAUNCHER_PLATFORM_PLATFORM_H
#define LAUNCHER_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Where windows.h came first, its macro would rename the function below.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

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

// Keeps hold of process `pid`, which this process has just started, so that
// RequestQuit and IsRunning reach that process and never another one that
// is later given the same id (ids are reused, quickly on Windows). Call it
// right after the start, before anything could have reaped the process.
// What is kept: a handle on Windows; on Linux a pidfd, or where the kernel
// has none an open /proc entry, which goes stale when the process is gone;
// elsewhere only the pid. Holding a pid again replaces the earlier hold; a
// hold lasts until this process ends and is not inherited by its children.
void HoldProcess(long pid);

// Asks the held process `pid` to quit, never by force, and waits up to
// 500 ms for it to end. Only that process is asked, not its children. One
// that has ended but is still known to the system counts as ended (on POSIX
// a child of ours not yet reaped, left for its owner, the GUI library, to
// reap; on Windows the hold keeps it known); one that is gone altogether is
// NoProcess. A pid that was never held, or 0 or less, names no process of
// ours: NoProcess, and nothing is sent.
QuitResult RequestQuit(long pid);

// Whether the held process `pid` is still running: false once it has ended,
// also while it waits to be reaped, and for a pid that was never held; true
// when the system does not let us look.
bool IsRunning(long pid);

// Whether the held process `pid` or any process it started is still
// running: on Linux its process group (it leads one when started as a group
// leader), on Windows the job the hold put it in (the processes it starts
// join it). A wrapper that ended while the game it started runs on is not
// the end of the application. Elsewhere, IsRunning.
bool TreeIsRunning(long pid);

// HoldProcess, RequestQuit, IsRunning and TreeIsRunning may be called from
// any thread; one lock inside the layer guards the table of holds.

// Starts the update script `script` ('/'-separated, relative to the working
// directory, which it runs in) as an independent process with the platform's
// command interpreter: hidden (no terminal or window, no inherited handles),
// at the lowest scheduling priority, running only once this process has
// raised its own priority as far as it may, and never waited for. Returns
// false when the script could not be started (a script that is missing or
// not a regular file counts as not started).
//
// `claim`, unless empty, makes the start happen at most once: the script's
// own process removes the file just before the script runs (durably on
// POSIX), and the script does not run when it cannot be removed (another
// start took it). Where the platform allows, a script not yet released when
// this process dies never runs, and the claim stays for a later start; once
// released, it removes the claim and runs whether or not this process lives.
//
// `report`, unless empty (it needs a claim), keeps what the script
// reported: its output (standard output and error) in "<report>.log", and,
// once it ends, "exit N" in `report`: N its status on POSIX, "0" or "1 or
// more" on Windows. Meanwhile the claim waits as "<claim>.running"; a script
// that failed puts it back, so that a later start offers the update again,
// one that succeeded removes it.
bool StartUpdateScript(const std::string& script, const std::string& claim = std::string(),
                       const std::string& report = std::string());

// What stands at `path`, looked at without following a link that stands
// there: a symbolic link, or on Windows a junction. Other reparse points of
// Windows (OneDrive's cloud files, deduplicated files) are the files and
// folders they stand for.
enum class EntryKind
{
    Missing,
    File,      // a regular file
    Directory,
    Link,
    Other      // a device, a pipe, a socket; or it cannot be examined
};
EntryKind Examine(const std::string& path);

// Reads the regular file at `path`, never through a link, handing its bytes
// to `take` piece by piece; false when it is not a regular file or cannot be
// read.
using TakeBytes = std::function<void(const unsigned char* bytes, std::size_t size)>;
bool ReadRegularFile(const std::string& path, const TakeBytes& take);

enum class LockResult
{
    Held,  // this process holds the lock
    Busy,  // another process holds it
    Failed // it cannot be taken (the reason in `error`)
};

// Takes an exclusive lock on directory `dir` (which must exist) for the rest
// of this process's life: the system releases it when the process ends,
// however it ends, and no process started from this one inherits it. Never
// waits for another holder. Taking it again in the same process (the same
// directory, by whatever path) is Held at once.
LockResult LockDirectory(const std::string& dir, std::string& error);

// Replaces file `path` by one holding `content`, so that a crash or a power
// loss at any moment leaves either the old file or the new one: the new one
// is written beside it, flushed to the disk, and renamed over it. Neither
// the file nor the one written beside it is written through a link. False
// with the reason in `error` when it fails; the old file is then unchanged.
// On Windows the rename waits up to about 2 s for a file that another
// process (an antivirus, an indexer) holds for a moment.
bool ReplaceFile(const std::string& path, const std::string& content, std::string& error);

// Makes the files written into directory `dir` so far durable, data and
// names, before anything that vouches for them is written: a power loss
// afterwards cannot leave a list that is ahead of the files. `file(i)`, for
// each i below `count`, names the files in question ('/'-separated,
// relative to `dir`; "" for none), asked for one at a time: a first install
// names 100,000. Where the system flushes a whole file system in one call
// (Linux), that call is made instead. False with the reason in `error` when
// it fails. Where files are flushed one by one (Windows), a folder named is
// skipped, and so is a file that another process holds for longer than a
// short wait: the system writes it by itself within seconds (the reasons in
// Platform_win.cpp).
bool FlushFiles(const std::string& dir, std::size_t count, const std::function<std::string(std::size_t)>& file,
                std::string& error);

// A regular file's bytes for reading in place, mapped into memory rather
// than read into the heap: a pack of gigabytes costs address space and the
// system's cache, which it reclaims as it needs. Never opened through a link.
// The mapping lives as long as the object; moved, never copied.
class FileView
{
public:
    FileView() = default;
    ~FileView() { Close(); }
    FileView(FileView&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
    {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    FileView& operator=(FileView&& other) noexcept
    {
        if (this != &other)
        {
            Close();
            std::swap(m_data, other.m_data);
            std::swap(m_size, other.m_size);
        }
        return *this;
    }
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;

    // False with the reason in `error` when `path` is not a regular file or
    // cannot be mapped. An empty file maps to no bytes.
    bool Open(const std::string& path, std::string& error);

    const unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    void Close();

    const unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

// A new file of a size known beforehand, written in place through memory
// that maps it, then put over another file in one rename. A disk without
// room for it fails Create, or, should it fill up meanwhile, Write. Until
// Commit succeeds the destructor removes it.
class FileBuild
{
public:
    FileBuild() = default;
    ~FileBuild();
    FileBuild(const FileBuild&) = delete;
    FileBuild& operator=(const FileBuild&) = delete;

    // Creates `path` with `size` bytes, replacing whatever stands there (a
    // link is replaced, never followed). False with the reason in `error`.
    bool Create(const std::string& path, std::uint64_t size, std::string& error);

    unsigned char* Data() { return m_data; }
    std::size_t Size() const { return m_size; }

    // Gives the pages of [offset, offset + size) their memory now, ahead of
    // the writes, where the system can be asked to (Linux 5.14 and later):
    // another thread's writes then need not stop for each page. False when
    // it could not, which only means the writes take their pages themselves.
    bool Prepare(std::size_t offset, std::size_t size);

    // Runs `fill`, which writes into Data(). Where the system tells that a
    // page cannot be written (the disk filled up) only by a fault (POSIX:
    // SIGBUS), `fill` is left there and this returns false with the reason;
    // so `fill` may hold nothing that needs destroying, and what it wrote
    // into is to be discarded.
    bool Write(const std::function<void()>& fill, std::string& error);

    // Starts writing the file to the disk, gives it the patch library's
    // executable flag `executable` over the permissions `target` has (or the
    // usual ones for a new file), and renames it over `target` (on Windows
    // waiting up to about 2 s while another process holds either). Like the
    // library's downloads, it is made durable by FlushFiles before a list
    // vouches for it. False with the reason in `error`; the file is then
    // removed.
    bool Commit(const std::string& target, bool executable, std::string& error);

private:
    void Discard();

    std::string m_path;
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    std::intptr_t m_file = -1; // the open file: a descriptor, or a HANDLE on Windows
    [[maybe_unused]] void* m_mapping = nullptr; // the system's mapping object, where it has one (Windows)
};

// What a failure's text says of the disk, in the words of this system (the
// C runtime's strerror, the operating system's messages): the launcher's and
// the patch library's file failures reach the run as text. A text that
// names both a full disk and a refusal is Full.
enum class DiskError
{
    Full,        // no space left, over a quota, or a file too large
    NotWritable, // refused: no permission, a read-only medium, held by another process
    Other
};
DiskError KindOfError(const std::string& text);

// Gives the memory freed so far back to the system, where the allocator
// keeps it otherwise: after a large structure of many small pieces goes,
// the process's footprint follows.
void ReleaseFreedMemory();

// Whether paths here follow Windows' rules, where a backslash separates
// folders and "C:" names a drive, so a name holding them may lead out of a
// folder; elsewhere both are characters of a name. True on Windows.
bool UsesWindowsPaths();

// The process's command line as UTF-8, program name first. On Windows it is
// read again from the system's UTF-16 copy, since `argv` holds it in the
// ANSI code page, where a name outside that page is lost; elsewhere `argv`
// as it stands.
std::vector<std::string> CommandLine(int argc, char** argv);

// The player's own folder for what this program keeps beside the data
// directory (its log, when the data directory cannot be written):
// $XDG_STATE_HOME (or ~/.local/state) on Linux, %LOCALAPPDATA% on Windows,
// each with "launcher" below it. "" when the system names no such place.
std::string UserStateDirectory();

// Whether the file at `path` carries the executable flag `executable` as the
// patch library sets it: the owner's execute permission on POSIX. Windows
// keeps no such flag, so there a file carries either.
bool ExecutableFlagIs(const std::string& path, bool executable);

#ifdef _WIN32
// Whether a reparse point of tag `tag` is a link that Examine reports:
// a symbolic link or a junction (mount point).
bool IsLinkReparseTag(unsigned long tag);

// For the layer's own table: `path` (UTF-8) as the layer's file calls name
// it to the system (see SystemPath in Platform_win.cpp); empty when it is not
// UTF-8. Wine takes long paths either way, so only this shows the prefix.
std::wstring SystemPathOf(const std::string& path);

// For the layer's own table: when set, called at each step of a start of the
// update script ("created", "raised", "released", "resumed") with the
// script's process id, so a test can end this process there. Null in the
// launcher.
extern void (*g_scriptStartStep)(const char* step, unsigned long pid);

// windows.h makes ReplaceFile a macro for ReplaceFileA or ReplaceFileW. Where
// it comes after this header, a call of the name above arrives here.
inline bool ReplaceFileA(const std::string& path, const std::string& content, std::string& error)
{
    return ReplaceFile(path, content, error);
}
inline bool ReplaceFileW(const std::string& path, const std::string& content, std::string& error)
{
    return ReplaceFile(path, content, error);
}
#endif

} // namespace platform

#endif
