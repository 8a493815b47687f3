/*
 * Starts icepatch2calc as a child process and blocks until it ends. A failed start, a death by
 * signal and a nonzero exit status all come back as false with a message.
 */
#include "tools/Icepatch2Calc.h"

#include <cerrno>
#include <cstring>
#include <vector>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

bool Icepatch2Calc::Run(const char* option, const std::string& dir, std::string& problem)
{
    std::vector<const char*> argv{"icepatch2calc"};
    if (option)
        argv.push_back(option);
    argv.push_back(dir.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, "icepatch2calc", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ);
    if (error != 0)
    {
        problem = std::string("icepatch2calc cannot be started: ") + std::strerror(error);
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs; the loop waits again, so the
    // child is reaped and `status` is filled in.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        problem = "icepatch2calc failed on " + dir;
        return false;
    }
    return true;
}
