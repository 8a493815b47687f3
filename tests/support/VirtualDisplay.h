// A display of the tests' own: an Xvfb started for this process, which ends
// with it. The GUI tests press keys and read the screen; on the display a
// developer works on they would do so in real windows.
#ifndef LAUNCHER_TESTS_VIRTUALDISPLAY_H
#define LAUNCHER_TESTS_VIRTUALDISPLAY_H

#include <string>
#include <sys/types.h>

class VirtualDisplay
{
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts Xvfb on a free display number, waits until it accepts clients
    // and sets DISPLAY to it for this process and its children. On failure
    // returns false and `error` says why.
    bool Start(std::string& error);

private:
    pid_t m_pid = -1;
};

#endif
