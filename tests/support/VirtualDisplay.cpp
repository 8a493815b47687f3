/*
 * Starts Xvfb as a child process and points DISPLAY at it. A pipe carries the display number back
 * from the child, and its closing also tells the parent that the child has died. The destructor
 * ends the child and reaps it.
 */
#include "support/VirtualDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const int kStartTimeoutMs = 20000;
}

VirtualDisplay::~VirtualDisplay()
{
    // After a failed fork m_pid is -1, and kill(-1) would signal every process this user may
    // signal.
    if (m_pid > 0)
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

bool VirtualDisplay::Start(std::string& error)
{
    // Xvfb picks a free number itself and writes it to this pipe once it
    // accepts clients (-displayfd).
    int ready[2];
    if (pipe(ready) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Made before the fork, so the child needs no allocation between fork and exec.
    const std::string fd = std::to_string(ready[1]);
    m_pid = fork();
    if (m_pid == 0)
    {
        // Ends with the test process, also when that one is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(ready[0]);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's copy of the write end open, an Xvfb that dies early would never give end
    // of file.
    close(ready[1]);
    if (m_pid < 0)
    {
        close(ready[0]);
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }

    std::string number;
    pollfd readable{ready[0], POLLIN, 0};
    char c = 0;
    // The timeout applies to each byte, not to the whole number. "99\n" leaves "99" in number,
    // which becomes DISPLAY ":99".
    while (poll(&readable, 1, kStartTimeoutMs) == 1 && read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (c != '\n' || number.empty())
    {
        error = "Xvfb (package xvfb) did not start within " + std::to_string(kStartTimeoutMs / 1000) + " s";
        return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}
