// Stand-in for the launched Windows application: appends "start" and then
// "end quit" (the launcher's quit request ended its message loop) or
// "end timeout" (60 s passed) to app.log in its working directory. It has a
// window, never shown, for the quit request to find.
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
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"LauncherTestApp";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowW(L"LauncherTestApp", L"test app", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, NULL, NULL,
                                instance, NULL);
    SetTimer(window, 1, 60000, NULL);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0)
    {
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
