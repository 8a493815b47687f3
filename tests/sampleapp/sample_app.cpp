// Stand-in for the launched application. With SAMPLE_APP_RECORD set it
// writes how it was started and how it ended (see tests/support/
// SampleAppRecord.h); it never prints anything.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{

const double kDefaultLifetime = 60.0;

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string CurrentDirectory()
{
    std::string buffer(256, '\0');
    while (!getcwd(&buffer[0], buffer.size()))
    {
        if (errno != ERANGE)
            return "";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.c_str();
}

double Lifetime()
{
    const char* text = std::getenv("SAMPLE_APP_LIFETIME");
    if (!text || !*text)
        return kDefaultLifetime;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !(seconds >= 0) || seconds > 1e6)
        return kDefaultLifetime;
    return seconds;
}

timespec ToTimespec(double seconds)
{
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds);
    result.tv_nsec = static_cast<long>((seconds - static_cast<double>(result.tv_sec)) * 1e9);
    return result;
}

// The start record appears whole: written to a private file, then renamed
// into place, so a reader sees either nothing or every start line.
int WriteStartRecord(const std::string& path, int argc, char** argv)
{
    std::string text = "pid=" + std::to_string(static_cast<long>(getpid())) + "\n";
    text += "cwd=" + CurrentDirectory() + "\n";
    for (int i = 1; i < argc; ++i)
        text += std::string("arg=") + argv[i] + "\n";

    const std::string temporary = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (!WriteAll(fd, text) || rename(temporary.c_str(), path.c_str()) != 0)
    {
        close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    return fd; // still the record: the end line is appended through it
}

[[noreturn]] void End(int recordFd, const char* how)
{
    if (recordFd >= 0)
    {
        WriteAll(recordFd, std::string("ended=") + how + "\n");
        close(recordFd);
    }
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before anything else, so a quit request that comes early is
    // kept pending rather than ending the process unrecorded.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigprocmask(SIG_BLOCK, &quit, nullptr);

    // Linux keeps a blocked signal pending even while it is ignored, so the
    // ignoring mode unblocks it and waits for nothing but the time.
    sigset_t waitFor = quit;
    const char* mode = std::getenv("SAMPLE_APP_MODE");
    if (mode && std::strcmp(mode, "ignore-quit") == 0)
    {
        signal(SIGTERM, SIG_IGN);
        sigprocmask(SIG_UNBLOCK, &quit, nullptr);
        sigemptyset(&waitFor);
    }

    const char* recordPath = std::getenv("SAMPLE_APP_RECORD");
    const int recordFd = recordPath && *recordPath ? WriteStartRecord(recordPath, argc, argv) : -1;

    const double lifetime = Lifetime();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec left = ToTimespec(lifetime);
    for (;;)
    {
        const int got = sigtimedwait(&waitFor, nullptr, &left);
        if (got == SIGTERM)
            End(recordFd, "quit");
        if (got == -1 && errno == EAGAIN)
            End(recordFd, "timeout");
        // Interrupted (e.g. stopped and continued): wait for the rest.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
                               static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (elapsed >= lifetime)
            End(recordFd, "timeout");
        left = ToTimespec(lifetime - elapsed);
    }
}
