// Windows side of the platform layer, plain Win32 with wide-character calls
// (paths arrive as UTF-8).
//
// - The quit request posts WM_QUIT to the first top-level window of the
//   process, as the GUI library does, through a handle kept from right after
//   the start: while it is open the system gives the id to no other process.
// - The update script is created suspended at idle priority, held in a job
//   that kills it should this process die before releasing it. Its claim is
//   removed by the script's own command interpreter once released, so no
//   death of this process leaves the claim gone and the script unrun.
// - The data directory is locked with a named kernel object whose name is
//   the directory's volume serial number and file id: nothing is created or
//   kept open in the folder, so Explorer, the player and the patch run use
//   it as they would without the lock, and the system deletes the object
//   when the last handle goes, that is when the holder ends.
// - Only symbolic links and junctions are links: other reparse points
//   (OneDrive's cloud files, deduplicated files) stand for their content.
// - The flush before a list that vouches for files skips folders (NTFS
//   journals the names in them; a folder is never opened for writing) and,
//   after a short wait, a file that another process holds (a running
//   program's own files, an antivirus). Skipping is sound because the flush
//   only brings forward what the system does anyway: the cache manager's
//   lazy writer writes a file's changed pages to the disk within seconds,
//   whoever holds the file, and after a crash of the launcher alone as well.
//   What a skipped file risks is its newest content, should the power fail
//   in those seconds.
// - The rename that replaces a file waits up to about 2 s for a file that
//   another process (an antivirus, an indexer) holds for a moment.
// - Every path goes through SystemPath: one too long for the classic calls
//   is given the \\?\ prefix, which works whatever the system's long path
//   setting (off unless an administrator turned it on; the manifest of
//   launcher.exe counts only where it is on).
#include "platform/Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
// windows.h's name for ReplaceFileA/W; the layer has its own ReplaceFile.
#undef ReplaceFile

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace platform
{

namespace
{

const DWORD kQuitWaitMs = 500;

// The first pause while another process holds a file, doubled each time.
const DWORD kFirstPauseMs = 10;
// The flush's wait for one held file, and for all those of one call: a
// program holding many of them (its own DLLs) must not hold up every start.
const DWORD kFlushHeldPerFileMs = 300;
const DWORD kFlushHeldPerCallMs = 1000;
// The rename's whole wait for a held file.
const DWORD kReplaceHeldMs = 2000;

// Prefix of the lock objects' names; Global\ so that launchers in other
// sessions of the same machine see them too.
const wchar_t kLockNamePrefix[] = L"Global\\launcher.data-directory.";

// UTF-8 to UTF-16; false for text that is not UTF-8.
bool ToWide(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), NULL, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               &wide[0], length) == length;
}

std::string ToUtf8(const wchar_t* wide, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, NULL, 0, NULL, NULL);
    if (size <= 0)
        return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, &text[0], size, NULL, NULL);
    return text;
}

// The system's own words for `code`, without the closing full stop; "" when
// it has none.
std::string SystemWords(DWORD code)
{
    wchar_t* buffer = NULL;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       NULL, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, NULL);
    std::string text;
    if (length > 0 && buffer)
        text = ToUtf8(buffer, static_cast<int>(length));
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// The system's words for `code`, or its number where it has none.
std::string SystemMessage(DWORD code)
{
    std::string text = SystemWords(code);
    if (text.empty())
    {
        char number[32];
        std::snprintf(number, sizeof number, "system error %lu", static_cast<unsigned long>(code));
        text = number;
    }
    return text;
}

std::string ErrorText(const std::string& what, DWORD code)
{
    return what + ": " + SystemMessage(code);
}

// `path` (UTF-8) as the system's file calls take it; false when it is not
// UTF-8. A path whose full form is too long for the classic calls (MAX_PATH:
// 260 characters or more) is made absolute, its '/' turned into '\\', and
// given the prefix \\?\ (\\?\UNC\ for \\server\share), with which the
// system takes up to 32,767 characters. The prefix also turns off the
// system's own tidying of the path, which making it absolute has done.
// Shorter paths stay as they are.
bool SystemPath(const std::string& path, std::wstring& wide)
{
    if (!ToWide(path, wide))
        return false;
    if (wide.compare(0, 4, L"\\\\?\\") == 0 || wide.compare(0, 4, L"\\\\.\\") == 0)
        return true; // the caller's own prefix
    // The size asked for counts the closing null.
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, NULL, NULL);
    if (needed <= MAX_PATH)
        return true;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], NULL);
    if (length == 0 || length >= needed)
        return true; // the working directory changed in between: left as it is
    full.resize(length);
    std::replace(full.begin(), full.end(), L'/', L'\\');
    if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0)
        wide = full;
    else if (full.compare(0, 2, L"\\\\") == 0)
        wide = L"\\\\?\\UNC\\" + full.substr(2);
    else
        wide = L"\\\\?\\" + full;
    return true;
}

// The directory part of `path` ('/' or '\\' separated), "." when it has none.
std::string DirectoryOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Whether a call failed because another process holds the file: open
// without sharing what we ask for, a part of it locked, or (as the system
// answers for a file being deleted, or for a rename over a file in use)
// access denied.
bool IsHeld(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Flushes the directory entry changes in `dir` to the disk, where the file
// system lets a directory be flushed; failures are ignored.
void SyncDirectory(const std::wstring& dir)
{
    HANDLE handle = CreateFileW(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    FlushFileBuffers(handle);
    CloseHandle(handle);
}

// Whether `path`, links followed, is a regular file.
bool IsRegularFile(const std::wstring& path)
{
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(handle);
    return regular;
}

// The reparse tag of the reparse point at `path`; false when it cannot be
// read. Opened as it stands, so a cloud file is not fetched to be looked at.
bool ReparseTagOf(const std::wstring& path, DWORD& tag)
{
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_ATTRIBUTE_TAG_INFO info;
    const bool known = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info);
    CloseHandle(handle);
    if (known)
        tag = info.ReparseTag;
    return known;
}

struct WindowSearch
{
    DWORD pid;
    HWND found;
};

BOOL CALLBACK FindFirstWindowOf(HWND window, LPARAM param)
{
    WindowSearch* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->pid)
        return TRUE;
    search->found = window;
    return FALSE; // stop at the first one
}

// A process we started, as kept by HoldProcess.
struct Hold
{
    DWORD pid;
    HANDLE process; // NULL when the system refused us a handle
    HANDLE job;     // it and the processes it starts; NULL where it cannot be had
};

// The holds, guarded by g_holdsLock (a slim lock needs no set-up, so it is
// ready before any constructor runs). Never freed: they last as long as the
// process.
SRWLOCK g_holdsLock = SRWLOCK_INIT;

std::vector<Hold>& Holds()
{
    static std::vector<Hold>* holds = new std::vector<Hold>;
    return *holds;
}

// The hold for `pid`, or null; called with g_holdsLock taken.
const Hold* FindHold(long pid)
{
    for (const Hold& hold : Holds())
        if (static_cast<long>(hold.pid) == pid)
            return &hold;
    return nullptr;
}

// The names of the directory locks this process holds, guarded by
// g_holdsLock too; never freed, like the locks themselves.
std::vector<std::wstring>& HeldLocks()
{
    static std::vector<std::wstring>* held = new std::vector<std::wstring>;
    return *held;
}

class HoldsGuard
{
public:
    HoldsGuard() { AcquireSRWLockExclusive(&g_holdsLock); }
    ~HoldsGuard() { ReleaseSRWLockExclusive(&g_holdsLock); }
    HoldsGuard(const HoldsGuard&) = delete;
    HoldsGuard& operator=(const HoldsGuard&) = delete;
};

bool HasEnded(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

} // namespace

bool CanStart(const std::string&)
{
    return true; // CreateProcess reports a program it cannot start
}

bool UsesWindowsPaths()
{
    return true;
}

std::vector<std::string> CommandLine(int argc, char** argv)
{
    std::vector<std::string> narrow(argv, argv + argc);
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return narrow;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(ToUtf8(wide[i], lstrlenW(wide[i])));
    LocalFree(wide);
    // The C runtime splits a few rare quotings otherwise; where the two
    // disagree on the count, its own split stands.
    return static_cast<int>(args.size()) == argc ? args : narrow;
}

int QuitSignalNumber()
{
    return 3; // logged like wxSIGQUIT, though a quit message is what is sent
}

void HoldProcess(long pid)
{
    if (pid <= 0)
        return;
    const DWORD id = static_cast<DWORD>(pid);
    // Right after the start the GUI library still holds its own handle, so
    // the id still names the process it started.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    const bool refused = !process && GetLastError() == ERROR_ACCESS_DENIED;

    HoldsGuard guard;
    std::vector<Hold>& holds = Holds();
    for (auto it = holds.begin(); it != holds.end(); ++it)
        if (it->pid == id)
        {
            if (it->process)
                CloseHandle(it->process);
            if (it->job)
                CloseHandle(it->job);
            holds.erase(it);
            break;
        }
    // A job of its own, so that the processes it starts are known too
    // (nested jobs need Windows 8; without one, only the process counts).
    HANDLE job = NULL;
    if (HANDLE whole = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, id))
    {
        job = CreateJobObjectW(NULL, NULL);
        if (job && !AssignProcessToJobObject(job, whole))
        {
            CloseHandle(job);
            job = NULL;
        }
        CloseHandle(whole);
    }
    if (process || refused)
        holds.push_back(Hold{id, process, job});
    else if (job)
        CloseHandle(job);
}

QuitResult RequestQuit(long pid)
{
    if (pid <= 0)
        return QuitResult::NoProcess;
    HoldsGuard guard;
    const Hold* hold = FindHold(pid);
    if (!hold)
        return QuitResult::NoProcess;
    if (!hold->process)
        return QuitResult::AccessDenied;
    // Ended, but kept known by our handle: nothing left to ask.
    if (HasEnded(hold->process))
        return QuitResult::Ok;

    WindowSearch search = {hold->pid, NULL};
    EnumWindows(FindFirstWindowOf, reinterpret_cast<LPARAM>(&search));

    // WM_QUIT ends the program's message loop without a close event; it is
    // never forced beyond that.
    if (search.found && PostMessageW(search.found, WM_QUIT, 0, 0) &&
        WaitForSingleObject(hold->process, kQuitWaitMs) == WAIT_OBJECT_0)
        return QuitResult::Ok;
    return QuitResult::Error;
}

bool IsRunning(long pid)
{
    if (pid <= 0)
        return false;
    HoldsGuard guard;
    const Hold* hold = FindHold(pid);
    return hold && (!hold->process || !HasEnded(hold->process));
}

bool TreeIsRunning(long pid)
{
    if (pid <= 0)
        return false;
    HoldsGuard guard;
    const Hold* hold = FindHold(pid);
    if (!hold)
        return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    if (hold->job &&
        QueryInformationJobObject(hold->job, JobObjectBasicAccountingInformation, &info, sizeof info, NULL))
        return info.ActiveProcesses > 0;
    return !hold->process || !HasEnded(hold->process);
}

void (*g_scriptStartStep)(const char* step, unsigned long pid) = nullptr;

namespace
{

void Reached(const char* step, const PROCESS_INFORMATION& created)
{
    if (g_scriptStartStep)
        g_scriptStartStep(step, static_cast<unsigned long>(created.dwProcessId));
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// The command interpreter of the system folder; %ComSpec% is anyone's to set.
std::wstring CommandInterpreter()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::wstring();
    return std::wstring(folder, length) + L"\\cmd.exe";
}

// Whether `claim` is a file that could be removed now: not a folder, and
// held open by no one who forbids its removal.
bool CanRemove(const std::wstring& claim)
{
    const DWORD attributes = GetFileAttributesW(claim.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    HANDLE handle = CreateFileW(claim.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

// Renames `from` over `to`, waiting up to about kReplaceHeldMs while
// another process holds either (an antivirus scanning the new file as it is
// closed, an indexer reading the old one); 0, or the system's error code.
// The rename replaces the name itself: a link standing at `to` is replaced,
// what it points to is left alone.
DWORD RenameOver(const std::wstring& from, const std::wstring& to)
{
    DWORD waited = 0;
    for (DWORD pause = kFirstPauseMs;; pause *= 2)
    {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD code = GetLastError();
        // A folder or a read-only file at `to` answers access denied as
        // well, and no wait changes that.
        const DWORD attributes = GetFileAttributesW(to.c_str());
        const bool neverFree = attributes != INVALID_FILE_ATTRIBUTES &&
                               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
        if (!IsHeld(code) || neverFree || waited >= kReplaceHeldMs)
            return code;
        const DWORD step = std::min(pause, kReplaceHeldMs - waited);
        Sleep(step);
        waited += step;
    }
}

// Removes what stands at `path` (`name` in messages): a file, or a link
// (not what it points to); a real folder is left and refused. True when
// nothing stands there any more.
bool RemoveWhateverStands(const std::wstring& path, const std::string& name, std::string& error)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    bool removed;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        removed = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && RemoveDirectoryW(path.c_str());
    else
    {
        if (attributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        removed = DeleteFileW(path.c_str());
    }
    if (!removed)
        error = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                    ? "cannot remove `" + name + "': it is a directory"
                    : ErrorText("cannot remove `" + name + "'", GetLastError());
    return removed;
}

enum class Flushed
{
    Done,
    Skipped,
    Failed // the system's error code in `failure`
};

// Flushes the file at `path` (the file itself, not what a link there leads
// to). A file that is gone is skipped, as is a folder: nothing there to
// vouch for, and nothing NTFS has not journaled. A file that another process
// holds is waited for up to kFlushHeldPerFileMs, and no longer than what is
// left of `budgetMs`, the whole call's wait, then skipped; so is a read-only
// file, which no one may open for writing.
Flushed FlushFile(const std::wstring& path, DWORD& budgetMs, DWORD& failure)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return Flushed::Skipped;
    DWORD waited = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (DWORD pause = kFirstPauseMs;; pause *= 2)
    {
        handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (handle != INVALID_HANDLE_VALUE)
            break;
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return Flushed::Skipped;
        if (!IsHeld(code))
        {
            failure = code;
            return Flushed::Failed;
        }
        const DWORD step = std::min({pause, kFlushHeldPerFileMs - waited, budgetMs});
        if (step == 0)
            return Flushed::Skipped;
        Sleep(step);
        waited += step;
        budgetMs -= step;
    }
    failure = FlushFileBuffers(handle) ? 0 : GetLastError();
    CloseHandle(handle);
    return failure == 0 ? Flushed::Done : Flushed::Failed;
}

} // namespace

bool StartUpdateScript(const std::string& script, const std::string& claim, const std::string& report)
{
    // The command interpreter expands '%' even inside quotes, and a '"'
    // would end a quoted name: such a name is refused, not mangled.
    const char* const unquotable = "\"%\r\n";
    if (script.empty() || script.find_first_of(unquotable) != std::string::npos ||
        claim.find_first_of(unquotable) != std::string::npos || report.find_first_of(unquotable) != std::string::npos)
        return false;
    const bool reporting = !claim.empty() && !report.empty();
    std::wstring path;
    std::wstring claimPath;
    std::wstring runningPath;
    std::wstring reportPath;
    std::wstring logPath;
    if (!SystemPath(script, path) || !SystemPath(claim, claimPath) ||
        (reporting && (!SystemPath(claim + ".running", runningPath) || !SystemPath(report, reportPath) ||
                       !SystemPath(report + ".log", logPath))))
        return false;
    // The command interpreter takes '/' for the start of an option.
    for (std::wstring* name : {&path, &claimPath, &runningPath, &reportPath, &logPath})
        for (wchar_t& c : *name)
            if (c == L'/')
                c = L'\\';
    if (!IsRegularFile(path))
        return false;

    // Quoted, a path with blanks stays one word.
    std::wstring command = Quoted(path);
    if (!claim.empty())
    {
        const std::wstring interpreter = CommandInterpreter();
        if (interpreter.empty() || !CanRemove(claimPath))
            return false;
        // The script's own interpreter takes the claim, as its first act once
        // released: no death of this process can leave the claim gone and the
        // script unrun, or the script run and the claim still there. A claim
        // another start has already taken, or one that cannot be removed,
        // leaves the script unrun.
        if (!reporting)
            command = Quoted(interpreter) + L" /d /v:off /s /c \"if exist " + Quoted(claimPath) + L" (del /f /q " +
                      Quoted(claimPath) + L" 2>nul & if not exist " + Quoted(claimPath) + L" " + Quoted(path) + L")\"";
        else
            // The claim waits beside while the script runs; its output and
            // how it ended are kept. "if errorlevel 1" is read as it runs,
            // where %errorlevel% would be read before.
            command = Quoted(interpreter) + L" /d /v:off /s /c \"if exist " + Quoted(claimPath) + L" (move /y " +
                      Quoted(claimPath) + L" " + Quoted(runningPath) + L" >nul 2>nul & if not exist " +
                      Quoted(claimPath) + L" (call " + Quoted(path) + L" >" + Quoted(logPath) +
                      L" 2>&1 & if errorlevel 1 (>" + Quoted(reportPath) + L" echo exit 1 or more& move /y " +
                      Quoted(runningPath) + L" " + Quoted(claimPath) + L" >nul 2>nul) else (>" +
                      Quoted(reportPath) + L" echo exit 0& del /f /q " + Quoted(runningPath) + L" 2>nul)))\"";
    }

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION created;
    ZeroMemory(&created, sizeof created);

    // CreateProcessW may write into the command line, so it gets a buffer of
    // its own.
    std::vector<wchar_t> commandLine(command.begin(), command.end());
    commandLine.push_back(L'\0');
    // A console of its own without a window: none to hide, and none that
    // waits on the desktop, which may be going away as we exit.
    if (!CreateProcessW(NULL, commandLine.data(), NULL, NULL, FALSE,
                        CREATE_SUSPENDED | IDLE_PRIORITY_CLASS | CREATE_NO_WINDOW, NULL, NULL, &startup, &created))
        return false;

    // Until it is released, the script dies with us: a job that kills what
    // it holds when its last handle goes. Where jobs cannot be nested (before
    // Windows 8, inside a job of someone else's) the script goes without.
    HANDLE job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && !(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
                 AssignProcessToJobObject(job, created.hProcess)))
    {
        CloseHandle(job);
        job = NULL;
    }

    // The script stays suspended until it has been lowered and we have been
    // raised, so it never runs above idle priority.
    SetThreadPriority(created.hThread, THREAD_PRIORITY_IDLE);
    Reached("created", created);

    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    Reached("raised", created);

    if (job)
    {
        // Released: from now on it outlives us. Should we die before the
        // resume below, it stays suspended and never runs, and the claim
        // stays for a later start.
        limits.BasicLimitInformation.LimitFlags = 0;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        CloseHandle(job);
    }
    Reached("released", created);
    CloseHandle(created.hProcess);
    ResumeThread(created.hThread);
    CloseHandle(created.hThread);
    Reached("resumed", created);
    return true;
}

bool IsLinkReparseTag(unsigned long tag)
{
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

EntryKind Examine(const std::string& path)
{
    std::wstring wide;
    if (path.empty() || !SystemPath(path, wide))
        return EntryKind::Missing;
    // GetFileAttributesW looks at a link itself, never through it.
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        switch (GetLastError())
        {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY: // a file where a directory was expected
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return EntryKind::Missing;
        default:
            return EntryKind::Other;
        }
    }
    // Other reparse points stand for what they hold. One whose tag cannot be
    // read counts as a link, never followed; so does tag 0, which no reparse
    // point has but a system that cannot tell (Wine) answers.
    DWORD tag = 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && ReparseTagOf(wide, tag) && tag != 0 && !IsLinkReparseTag(tag))
        attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::Other;
    // Device names such as NUL or COM1 have file attributes too: only a file
    // on a disk is a file.
    HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return EntryKind::Other;
    const bool onDisk = GetFileType(handle) == FILE_TYPE_DISK;
    CloseHandle(handle);
    return onDisk ? EntryKind::File : EntryKind::Other;
}

bool ReadRegularFile(const std::string& path, const TakeBytes& take)
{
    std::wstring wide;
    if (Examine(path) != EntryKind::File || !SystemPath(path, wide))
        return false;
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    std::vector<unsigned char> buffer(64 * 1024);
    bool read = true;
    for (;;)
    {
        DWORD got = 0;
        if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, NULL))
        {
            read = false;
            break;
        }
        if (got == 0)
            break;
        take(buffer.data(), got);
    }
    CloseHandle(handle);
    return read;
}

LockResult LockDirectory(const std::string& dir, std::string& error)
{
    std::wstring wide;
    if (!SystemPath(dir, wide))
    {
        error = "cannot lock `" + dir + "': the name is not UTF-8";
        return LockResult::Failed;
    }
    // Opened for its identity only: sharing everything, it stands in no
    // one's way, and it is closed again at once.
    HANDLE handle =
        CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
    {
        error = ErrorText("cannot open `" + dir + "'", GetLastError());
        return LockResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info);
    const DWORD failure = known ? 0 : GetLastError();
    CloseHandle(handle);
    if (!known)
    {
        error = ErrorText("cannot lock `" + dir + "'", failure);
        return LockResult::Failed;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        error = "cannot lock `" + dir + "': not a directory";
        return LockResult::Failed;
    }

    wchar_t identity[64];
    std::swprintf(identity, sizeof identity / sizeof identity[0], L"%08lx.%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    const std::wstring name = std::wstring(kLockNamePrefix) + identity;

    // Taken again by this process, under whatever name: held already. The
    // guard also keeps two threads from taking it at once.
    HoldsGuard guard;
    std::vector<std::wstring>& held = HeldLocks();
    for (const std::wstring& heldName : held)
        if (heldName == name)
            return LockResult::Held;

    // Not inheritable (no security attributes), so no child keeps it alive.
    HANDLE lock = CreateEventW(NULL, TRUE, FALSE, name.c_str());
    const DWORD created = GetLastError();
    if (!lock)
    {
        // An object of that name that we may not open belongs to a launcher
        // of another user.
        if (created == ERROR_ACCESS_DENIED)
            return LockResult::Busy;
        error = ErrorText("cannot lock `" + dir + "'", created);
        return LockResult::Failed;
    }
    if (created == ERROR_ALREADY_EXISTS)
    {
        CloseHandle(lock);
        return LockResult::Busy;
    }
    // The handle stays open for the rest of the process's life.
    held.push_back(name);
    return LockResult::Held;
}

bool ReplaceFile(const std::string& path, const std::string& content, std::string& error)
{
    const std::string temporaryName = path + ".new";
    std::wstring target;
    std::wstring temporary;
    std::wstring directory;
    // Each on its own: the name beside the file may be the one that is too
    // long for the classic calls.
    if (!SystemPath(path, target) || !SystemPath(temporaryName, temporary) ||
        !SystemPath(DirectoryOf(path), directory))
    {
        error = "cannot write `" + path + "': the name is not UTF-8";
        return false;
    }

    if (!RemoveWhateverStands(temporary, temporaryName, error))
        return false;

    // CREATE_NEW: fails on anything that stands there, a link included.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
    {
        error = ErrorText("cannot create `" + temporaryName + "'", GetLastError());
        return false;
    }
    const char* data = content.data();
    size_t left = content.size();
    DWORD failure = 0;
    while (left > 0 && failure == 0)
    {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, NULL))
            failure = GetLastError();
        else
        {
            data += written;
            left -= written;
        }
    }
    if (failure == 0 && !FlushFileBuffers(file))
        failure = GetLastError();
    CloseHandle(file);
    if (failure == 0)
        failure = RenameOver(temporary, target);
    if (failure != 0)
    {
        DeleteFileW(temporary.c_str());
        error = ErrorText("cannot write `" + path + "'", failure);
        return false;
    }
    SyncDirectory(directory);
    return true;
}

void FileView::Close()
{
    if (m_data)
        UnmapViewOfFile(m_data);
    m_data = nullptr;
    m_size = 0;
}

bool FileView::Open(const std::string& path, std::string& error)
{
    Close();
    std::wstring wide;
    if (Examine(path) != EntryKind::File || !SystemPath(path, wide))
    {
        error = "cannot read `" + path + "': not a regular file";
        return false;
    }
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE)
    {
        error = ErrorText("cannot open `" + path + "'", GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX)
    {
        error = ErrorText("cannot read `" + path + "'", GetLastError());
        CloseHandle(file);
        return false;
    }
    if (size.QuadPart > 0)
    {
        // The view keeps the mapping, and the mapping the file.
        HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
        const void* data = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : NULL;
        const DWORD failure = data ? 0 : GetLastError();
        if (mapping)
            CloseHandle(mapping);
        if (!data)
        {
            error = ErrorText("cannot map `" + path + "'", failure);
            CloseHandle(file);
            return false;
        }
        m_data = static_cast<const unsigned char*>(data);
        m_size = static_cast<std::size_t>(size.QuadPart);
    }
    CloseHandle(file);
    return true;
}

FileBuild::~FileBuild()
{
    Discard();
}

void FileBuild::Discard()
{
    if (m_data)
        UnmapViewOfFile(m_data);
    m_data = nullptr;
    m_size = 0;
    if (m_mapping)
        CloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
    if (m_file != -1)
    {
        CloseHandle(reinterpret_cast<HANDLE>(m_file));
        std::wstring wide;
        if (SystemPath(m_path, wide))
            DeleteFileW(wide.c_str());
    }
    m_file = -1;
}

bool FileBuild::Create(const std::string& path, std::uint64_t size, std::string& error)
{
    Discard();
    m_path = path;
    std::wstring wide;
    if (!SystemPath(path, wide))
    {
        error = "cannot create `" + path + "': the name is not UTF-8";
        return false;
    }
    if (!RemoveWhateverStands(wide, path, error))
        return false;
    // CREATE_NEW: fails on anything that stands there, a link included.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              NULL);
    if (file == INVALID_HANDLE_VALUE)
    {
        error = ErrorText("cannot create `" + path + "'", GetLastError());
        return false;
    }
    m_file = reinterpret_cast<std::intptr_t>(file);
    if (size > SIZE_MAX)
    {
        error = "cannot create `" + path + "': too large for this system";
        Discard();
        return false;
    }
    // Setting the end takes the clusters: a full disk says so here.
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file, end, NULL, FILE_BEGIN) || !SetEndOfFile(file))
    {
        error = ErrorText("cannot write `" + path + "'", GetLastError());
        Discard();
        return false;
    }
    if (size > 0)
    {
        HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size & 0xFFFFFFFFu), NULL);
        void* data = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : NULL;
        if (!data)
        {
            error = ErrorText("cannot map `" + path + "'", GetLastError());
            if (mapping)
                CloseHandle(mapping);
            Discard();
            return false;
        }
        m_mapping = mapping;
        m_data = static_cast<unsigned char*>(data);
        m_size = static_cast<std::size_t>(size);
    }
    return true;
}

bool FileBuild::Prepare(std::size_t, std::size_t)
{
    return false; // the clusters were taken when the file's end was set
}

bool FileBuild::Write(const std::function<void()>& fill, std::string&)
{
    // The file's clusters were taken when its end was set.
    fill();
    return true;
}

bool FileBuild::Commit(const std::string& target, bool, std::string& error)
{
    std::wstring from;
    std::wstring to;
    std::wstring directory;
    if (!SystemPath(m_path, from) || !SystemPath(target, to) || !SystemPath(DirectoryOf(target), directory))
    {
        error = "cannot write `" + target + "': the name is not UTF-8";
        Discard();
        return false;
    }
    // The view's pages go to the file's cache; the system writes them back
    // by itself, and the flush before the summary waits for them.
    DWORD failure = 0;
    if (m_data && !FlushViewOfFile(m_data, 0))
        failure = GetLastError();
    if (m_data)
        UnmapViewOfFile(m_data);
    m_data = nullptr;
    m_size = 0;
    if (m_mapping)
        CloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
    CloseHandle(reinterpret_cast<HANDLE>(m_file));
    m_file = -1;
    if (failure == 0)
        failure = RenameOver(from, to);
    if (failure != 0)
    {
        DeleteFileW(from.c_str());
        error = ErrorText("cannot write `" + target + "'", failure);
        return false;
    }
    SyncDirectory(directory);
    return true;
}

bool FlushFiles(const std::string& dir, std::size_t count, const std::function<std::string(std::size_t)>& file,
                std::string& error)
{
    DWORD budgetMs = kFlushHeldPerCallMs;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string name = file(i);
        if (name.empty())
            continue;
        const std::string path = dir + "/" + name;
        std::wstring wide;
        if (!SystemPath(path, wide))
        {
            error = "cannot flush `" + path + "' to the disk: the name is not UTF-8";
            return false;
        }
        DWORD failure = 0;
        if (FlushFile(wide, budgetMs, failure) == Flushed::Failed)
        {
            error = ErrorText("cannot flush `" + path + "' to the disk", failure);
            return false;
        }
    }
    return true;
}

DiskError KindOfError(const std::string& text)
{
    struct Words
    {
        std::vector<std::string> full;
        std::vector<std::string> notWritable;
    };
    // The C runtime's words for the errors of its own calls, the system's for
    // those of the file calls; read once, in the system's language.
    static const Words words = [] {
        Words w;
        std::vector<int> full = {ENOSPC, EFBIG};
#ifdef EDQUOT
        full.push_back(EDQUOT);
#endif
        for (const int code : full)
            w.full.push_back(std::strerror(code));
        for (const DWORD code : {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL})
            w.full.push_back(SystemWords(code));
        for (const int code : {EACCES, EROFS, EPERM, ENOTDIR})
            w.notWritable.push_back(std::strerror(code));
        for (const DWORD code : {ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT, ERROR_SHARING_VIOLATION,
                                 ERROR_LOCK_VIOLATION})
            w.notWritable.push_back(SystemWords(code));
        return w;
    }();
    const auto mentions = [&text](const std::vector<std::string>& list) {
        for (const std::string& words : list)
            if (!words.empty() && text.find(words) != std::string::npos)
                return true;
        return false;
    };
    if (mentions(words.full))
        return DiskError::Full;
    if (mentions(words.notWritable))
        return DiskError::NotWritable;
    return DiskError::Other;
}

void ReleaseFreedMemory()
{
    // The process heap gives large freed blocks back by itself.
}

std::string UserStateDirectory()
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return std::string();
    return ToUtf8(folder, static_cast<int>(length)) + "\\launcher";
}

std::wstring SystemPathOf(const std::string& path)
{
    std::wstring wide;
    return SystemPath(path, wide) ? wide : std::wstring();
}

bool ExecutableFlagIs(const std::string&, bool)
{
    return true;
}

} // namespace platform
