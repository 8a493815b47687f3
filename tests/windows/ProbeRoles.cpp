#include "ProbeRoles.h"

#include "ProbeSupport.h"

#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace probe
{

const wchar_t kRoleVariable[] = L"LAYER_PROBE_ROLE";
const wchar_t kReportVariable[] = L"LAYER_PROBE_REPORT";
const wchar_t kMarkerVariable[] = L"LAYER_PROBE_MARKER";
const wchar_t kHandleVariable[] = L"LAYER_PROBE_HANDLE";
const wchar_t kStarterVariable[] = L"LAYER_PROBE_STARTER";

namespace
{

std::wstring Variable(const wchar_t* name)
{
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, sizeof buffer / sizeof buffer[0]);
    return length > 0 && length < sizeof buffer / sizeof buffer[0] ? std::wstring(buffer, length) : std::wstring();
}

std::string Number(long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

// --- window: a program with a top-level window and a message loop --------

std::wstring g_record;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE)
        AppendLine(g_record, "close");
    if (message == WM_DESTROY)
        PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

void CALLBACK LifetimeOver(HWND, UINT, UINT_PTR, DWORD)
{
    AppendLine(g_record, "lifetime over");
    ExitProcess(3);
}

// Records "ready" once its window stands, "close" at a close event and
// "quit" when its message loop ends. `slow`: takes 1.5 s to quit.
// `child`: first starts another window program, recorded as child=<pid>.
int WindowRole(const std::wstring& record, bool slow, bool child)
{
    g_record = record;
    if (child)
    {
        Child other = Child::Role(L"window \"" + record + L".child\"");
        if (!other.Started())
            return 2;
        AppendLine(record, "child=" + Number(other.Pid()));
        other.Forget();
    }
    WNDCLASSW windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"LayerProbeWindow";
    if (!RegisterClassW(&windowClass))
        return 2;
    HWND window = CreateWindowW(windowClass.lpszClassName, L"Layer probe", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 200, 100, NULL, NULL, windowClass.hInstance, NULL);
    if (!window)
        return 2;
    ShowWindow(window, SW_SHOWNOACTIVATE);
    SetTimer(NULL, 0, kRoleLifetimeMs, LifetimeOver);
    AppendLine(record, "ready");

    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, NULL, 0, 0)) > 0)
    {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (got == 0 && slow)
        Sleep(1500);
    AppendLine(record, got == 0 ? "quit" : "loop failed");
    return 0;
}

// --- idle: a program without any window -----------------------------------

int IdleRole(const std::wstring& record)
{
    AppendLine(record, "ready");
    Sleep(kRoleLifetimeMs);
    return 3;
}

// --- args: records the arguments as the C runtime split them --------------

int ArgsRole(const std::vector<std::wstring>& args)
{
    if (args.size() < 2)
        return 2;
    std::string text;
    for (size_t i = 2; i < args.size(); ++i)
        text += Narrow(args[i]) + "\n";
    text += "end\n";
    return WriteWhole(args[1], text) ? 0 : 2;
}

// --- script: the update script's stand-in ---------------------------------

// Whether the handle value the starter named is, here, a handle on the
// starter's marker file: only if it was inherited.
bool InheritedMarker()
{
    const std::wstring value = Variable(kHandleVariable);
    const std::wstring marker = Variable(kMarkerVariable);
    if (value.empty() || marker.empty())
        return false;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value.c_str(), NULL, 16)));
    BY_HANDLE_FILE_INFORMATION seen;
    if (!GetFileInformationByHandle(handle, &seen))
        return false;
    HANDLE file = CreateFileW(marker.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION expected;
    const bool known = GetFileInformationByHandle(file, &expected);
    CloseHandle(file);
    return known && seen.dwVolumeSerialNumber == expected.dwVolumeSerialNumber &&
           seen.nFileIndexHigh == expected.nFileIndexHigh && seen.nFileIndexLow == expected.nFileIndexLow;
}

int ScriptRole()
{
    // Read first, before anything else of ours has run.
    const int thread = GetThreadPriority(GetCurrentThread());
    const DWORD priorityClass = GetPriorityClass(GetCurrentProcess());
    STARTUPINFOW startup;
    GetStartupInfoW(&startup);

    const std::wstring base = Variable(kReportVariable);
    unsigned long starterPid = 0;
    unsigned long starterTid = 0;
    std::swscanf(Variable(kStarterVariable).c_str(), L"%lu %lu", &starterPid, &starterTid);
    long long starterClass = -1;
    long long starterThread = -1;
    if (HANDLE starter = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, starterPid))
    {
        starterClass = GetPriorityClass(starter);
        CloseHandle(starter);
    }
    if (HANDLE starterThreadHandle = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, starterTid))
    {
        starterThread = GetThreadPriority(starterThreadHandle);
        CloseHandle(starterThreadHandle);
    }

    std::string report;
    report += "showflag=" + Number((startup.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0) + "\n";
    report += "show=" + Number(startup.wShowWindow) + "\n";
    report += "thread=" + Number(thread) + "\n";
    report += "class=" + Number(priorityClass) + "\n";
    report += "starterclass=" + Number(starterClass) + "\n";
    report += "starterthread=" + Number(starterThread) + "\n";
    report += "inherited=" + Number(InheritedMarker() ? 1 : 0) + "\n";
    report += "cwd=" + Narrow(CurrentDirectory()) + "\n";
    report += "pid=" + Number(GetCurrentProcessId()) + "\n";
    if (!WriteWhole(base + L".script", report))
        return 2;
    // Outlives the starter until the table says it has seen that.
    if (!WaitForFile(base + L".release", kRoleLifetimeMs))
        return 3;
    return WriteWhole(base + L".done", "done\n") ? 0 : 2;
}

// --- starter: a program without a console that hands over to a script ----

std::string g_dieAt;
std::wstring g_diePidFile;

// Ends this process at the named step of the start, as a kill from outside
// would: no clean-up of its own. The script's id goes to a file first, so
// the table can stop what is left of it.
void DieAtStep(const char* step, unsigned long pid)
{
    if (g_dieAt != step)
        return;
    WriteWhole(g_diePidFile, "pid=" + Number(static_cast<long long>(pid)) + "\n");
    TerminateProcess(GetCurrentProcess(), 9);
}

// Starts `script` the way the launcher does and records what it returned
// and its own priorities afterwards. Before that it opens a marker file
// inheritably and names it in the environment, which the script inherits.
// `wait`: stays until the stand-in has written its report, so the stand-in
// can look at it. `dieAt`, unless empty: dies at that step of the start,
// having written the script's id to <base>.pid.
int StarterRole(const std::wstring& script, const std::wstring& claim, const std::wstring& base, bool wait,
                const std::wstring& dieAt)
{
    if (!dieAt.empty())
    {
        g_dieAt = Narrow(dieAt);
        g_diePidFile = base + L".pid";
        platform::g_scriptStartStep = DieAtStep;
    }
    FreeConsole();
    SECURITY_ATTRIBUTES inheritable;
    ZeroMemory(&inheritable, sizeof inheritable);
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    const std::wstring marker = base + L".marker";
    HANDLE markerFile = CreateFileW(marker.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (markerFile == INVALID_HANDLE_VALUE)
        return 2;
    wchar_t value[64];
    std::swprintf(value, sizeof value / sizeof value[0], L"%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(markerFile)));
    wchar_t starter[64];
    std::swprintf(starter, sizeof starter / sizeof starter[0], L"%lu %lu",
                  static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned long>(GetCurrentThreadId()));
    SetEnvironmentVariableW(kRoleVariable, L"script");
    SetEnvironmentVariableW(kReportVariable, base.c_str());
    SetEnvironmentVariableW(kMarkerVariable, marker.c_str());
    SetEnvironmentVariableW(kHandleVariable, value);
    SetEnvironmentVariableW(kStarterVariable, starter);

    const bool started = platform::StartUpdateScript(Narrow(script), claim == L"-" ? std::string() : Narrow(claim));

    std::string report;
    report += "started=" + Number(started ? 1 : 0) + "\n";
    report += "thread=" + Number(GetThreadPriority(GetCurrentThread())) + "\n";
    report += "class=" + Number(GetPriorityClass(GetCurrentProcess())) + "\n";
    if (!WriteWhole(base + L".starter", report))
        return 2;
    if (started && wait)
        WaitForFile(base + L".script", kPatienceMs);
    return 0;
}

// --- lock: takes the lock on a directory and keeps it ---------------------

// Records "held", "busy" or "failed" with the reason. `spawn`: once held,
// starts a program that inherits every inheritable handle, recorded as
// child=<pid>.
int LockRole(const std::wstring& dir, const std::wstring& report, bool spawn)
{
    std::string error;
    const platform::LockResult result = platform::LockDirectory(Narrow(dir), error);
    std::string text;
    switch (result)
    {
    case platform::LockResult::Held:
        text = "result=held\n";
        break;
    case platform::LockResult::Busy:
        text = "result=busy\n";
        break;
    case platform::LockResult::Failed:
        text = "result=failed\nerror=" + error + "\n";
        break;
    }
    Child child;
    if (result == platform::LockResult::Held && spawn)
    {
        child = Child::Role(L"idle \"" + report + L".child\"", true);
        text += "child=" + Number(child.Started() ? child.Pid() : 0) + "\n";
    }
    if (!WriteWhole(report, text))
        return 2;
    if (result == platform::LockResult::Held)
        Sleep(kRoleLifetimeMs);
    return 0;
}

// --- replace-loop: replaces one file over and over ------------------------

// Alternates two contents of the same size; records "running" after the
// first two replacements.
int ReplaceLoopRole(const std::wstring& path, const std::wstring& report)
{
    const std::string first(256 * 1024, 'a');
    const std::string second(256 * 1024, 'b');
    const double end = NowMs() + kRoleLifetimeMs;
    for (unsigned round = 0; NowMs() < end; ++round)
    {
        std::string error;
        if (!platform::ReplaceFile(Narrow(path), round % 2 ? second : first, error))
        {
            WriteWhole(report, "error=" + error + "\n");
            return 2;
        }
        if (round == 1 && !WriteWhole(report, "running\n"))
            return 2;
    }
    return 3;
}

} // namespace

int RunRole(const std::vector<std::wstring>& args, bool& handled)
{
    handled = true;
    if (args.empty() && Variable(kRoleVariable) == L"script")
        return ScriptRole();
    const std::wstring role = args.empty() ? std::wstring() : args[0];
    const auto has = [&args](const wchar_t* option) {
        for (size_t i = 2; i < args.size(); ++i)
            if (args[i] == option)
                return true;
        return false;
    };
    if (role == L"window" && args.size() >= 2)
        return WindowRole(args[1], has(L"slow"), has(L"child"));
    if (role == L"idle" && args.size() >= 2)
        return IdleRole(args[1]);
    if (role == L"args")
        return ArgsRole(args);
    if (role == L"starter" && args.size() >= 5)
        return StarterRole(args[1], args[2], args[3], args[4] == L"1", args.size() >= 6 ? args[5] : std::wstring());
    if (role == L"lock" && args.size() >= 3)
        return LockRole(args[1], args[2], has(L"spawn"));
    if (role == L"replace-loop" && args.size() >= 3)
        return ReplaceLoopRole(args[1], args[2]);
    handled = false;
    return 0;
}

} // namespace probe
