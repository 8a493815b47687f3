#include "support/SampleAppRecord.h"

#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <thread>

namespace
{

// Parses the complete lines of a record; a line still being written (no
// newline yet) is left for the next look.
SampleAppRecord Parse(const std::string& text)
{
    SampleAppRecord record;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start))
    {
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "pid")
            record.pid = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "cwd")
            record.cwd = value;
        else if (key == "arg")
            record.args.push_back(value);
        else if (key == "ended")
            record.ended = value;
    }
    return record;
}

} // namespace

bool SampleAppRecord::Load(const std::string& recordFile, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const SampleAppRecord found = Parse(ReadFile(recordFile));
        if (found.pid > 0)
        {
            *this = found;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ProcessAlive(long pid)
{
    if (pid <= 0)
        return false;
    if (kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
        return false;
    // A zombie still answers kill(); its state in /proc says it has ended.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false; // gone between the two looks
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}
