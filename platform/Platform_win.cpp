// Windows side of the platform layer: plain Win32, as the GUI library does
// it for a quit request, and the suspended-start sequence for the update
// script.
#include "platform/Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace platform
{

namespace
{

const DWORD kQuitWaitMs = 500;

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

} // namespace

bool CanStart(const std::string&)
{
    return true; // CreateProcess reports a program it cannot start
}

int QuitSignalNumber()
{
    return 3; // logged like wxSIGQUIT, though a quit message is what is sent
}

QuitResult RequestQuit(long pid)
{
    if (pid <= 0 || static_cast<unsigned long>(pid) > MAXDWORD)
        return QuitResult::NoProcess;

    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED ? QuitResult::AccessDenied
                                                     : QuitResult::NoProcess;

    WindowSearch search = {static_cast<DWORD>(pid), NULL};
    EnumWindows(FindFirstWindowOf, reinterpret_cast<LPARAM>(&search));

    QuitResult result = QuitResult::Error;
    // WM_QUIT ends the program's message loop without a close event; it is
    // never forced beyond that.
    if (search.found && PostMessageA(search.found, WM_QUIT, 0, 0) &&
        WaitForSingleObject(process, kQuitWaitMs) == WAIT_OBJECT_0)
        result = QuitResult::Ok;

    CloseHandle(process);
    return result;
}

bool IsRunning(long pid)
{
    if (pid <= 0)
        return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

bool StartUpdateScript(const std::string& script)
{
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;

    PROCESS_INFORMATION created;
    ZeroMemory(&created, sizeof created);

    if (script.empty() || script.find('"') != std::string::npos)
        return false;
    // The command interpreter takes '/' for the start of an option; quoted,
    // a path with blanks stays one word. CreateProcessA may write into the
    // command line, so it gets a buffer of its own.
    std::string command = "\"" + script + "\"";
    for (char& c : command)
        if (c == '/')
            c = '\\';
    std::vector<char> commandLine(command.begin(), command.end());
    commandLine.push_back('\0');

    if (!CreateProcessA(NULL, commandLine.data(), NULL, NULL, FALSE,
                        CREATE_SUSPENDED | IDLE_PRIORITY_CLASS, NULL, NULL, &startup,
                        &created))
        return false;

    // The script stays suspended until it has been lowered and we have been
    // raised, so it never runs above idle priority.
    SetThreadPriority(created.hThread, THREAD_PRIORITY_IDLE);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    CloseHandle(created.hProcess);
    ResumeThread(created.hThread);
    CloseHandle(created.hThread);
    return true;
}

} // namespace platform
