// Stand-in for the launched Windows application: appends "start" and then
// "end quit" (the launcher's quit request ended its message loop) or
// "end timeout" (60 s passed) to app.log in its working directory. It has a
// window, never shown, for the quit request to find. With
// TEST_APP_MODE=ignore-quit in its environment it logs "quit ignored" and
// runs on, as an application that will not quit; with TEST_APP_MODE=wrapper
// it first starts another of itself (app.exe beside it, as "child"), which
// runs on when the wrapper quits: a game behind a launcher script.
#include <windows.h>

#include <cstdio>

namespace
{
void Log(const char* line)
{
    if (FILE* log = _wfopen(L"app.log", L"ab"))
    {
        std::fprintf(log, "%s\n", line);
        std::fclose(log);
    }
}
} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    Log("start");
    wchar_t role[32] = L"";
    if (GetEnvironmentVariableW(L"TEST_APP_MODE", role, 32) > 0 && lstrcmpW(role, L"wrapper") == 0)
    {
        SetEnvironmentVariableW(L"TEST_APP_MODE", L"child");
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child = {};
        wchar_t command[] = L"app.exe";
        if (CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
        {
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"LauncherTestApp";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowW(L"LauncherTestApp", L"test app", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, NULL, NULL,
                                instance, NULL);
    SetTimer(window, 1, 60000, NULL);
    wchar_t mode[32] = L"";
    const bool ignoreQuit = GetEnvironmentVariableW(L"TEST_APP_MODE", mode, 32) > 0 && lstrcmpW(mode, L"ignore-quit") == 0;
    MSG message;
    for (;;)
    {
        const BOOL got = GetMessageW(&message, NULL, 0, 0);
        if (got == 0 && ignoreQuit)
        {
            Log("quit ignored");
            continue;
        }
        if (got <= 0)
            break;
        if (message.message == WM_TIMER)
        {
            Log("end timeout");
            return 0;
        }
        DispatchMessageW(&message);
    }
    Log("end quit");
    return 0;
}
