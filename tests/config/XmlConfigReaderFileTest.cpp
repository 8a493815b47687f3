// What the reader makes of each kind of file: only a regular file within the
// bound is read, everything else is turned down at once and quietly. Every
// check runs in a child process under a watchdog, so a check that blocks (on
// a FIFO, say) fails the test instead of hanging it.
#include "config/XmlConfigReader.h"
#include "config/ReaderTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kDocument = "<start>\n<server>h:1</server>\n</start>\n";

void Require(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + " failed: errno " + std::to_string(errno));
}

// What `run` returned in a child process, or nothing when the child did not
// finish within `limit` (it is killed then) or did not end normally.
std::optional<std::string> RunInChild(const std::function<std::string()>& run, std::chrono::seconds limit)
{
    int fds[2];
    Require(pipe(fds) == 0, "pipe");
    const pid_t child = fork();
    Require(child >= 0, "fork");
    if (child == 0) {
        // The child must never return into the test runner.
        try {
            close(fds[0]);
            const std::string output = run();
            for (std::size_t written = 0; written < output.size();) {
                const ssize_t n = write(fds[1], output.data() + written, output.size() - written);
                if (n <= 0)
                    _exit(1);
                written += static_cast<std::size_t>(n);
            }
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool finished = false;
    while (!finished) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            finished = true;
        else if (errno != EINTR)
            break;
    }
    close(fds[0]);
    if (!finished)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

struct Outcome
{
    bool canRead = false;
    std::string value;  // of start/server, from a new reader
    std::string errors; // everything the lookup wrote to stderr
};

std::optional<Outcome> CheckInChild(const std::string& file)
{
    const std::optional<std::string> output = RunInChild(
        [&file] {
            const bool canRead = XmlConfigReader::CanRead(file);
            XmlConfigReader reader;
            if (!reader.Init())
                _exit(1);
            testing::internal::CaptureStderr();
            const std::string value = reader.Lookup("start/server", file);
            const std::string errors = testing::internal::GetCapturedStderr();
            return std::string(canRead ? "1" : "0") + value + '\0' + errors;
        },
        std::chrono::seconds(10));
    if (!output)
        return std::nullopt;
    const std::size_t split = output->find('\0');
    return Outcome{output->front() == '1', output->substr(1, split - 1), output->substr(split + 1)};
}

// Each setup makes the file to check in `dir` (or names one elsewhere) and
// returns its path.
struct FileKind
{
    const char* name;
    std::string (*setup)(const TempDir& dir);
    bool readable;
    std::string value;
};

void PrintTo(const FileKind& kind, std::ostream* os) { *os << kind.name; }

std::string Written(const TempDir& dir, const std::string& content)
{
    dir.Write("start.xml", content);
    return dir / "start.xml";
}

std::string LinkedTo(const TempDir& dir, const std::string& target)
{
    Require(symlink(target.c_str(), (dir / "link.xml").c_str()) == 0, "symlink");
    return dir / "link.xml";
}

std::string Fifo(const TempDir& dir)
{
    Require(mkfifo((dir / "start.xml").c_str(), 0600) == 0, "mkfifo");
    return dir / "start.xml";
}

std::string Socket(const TempDir& dir)
{
    const std::string path = dir / "start.xml";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Require(path.size() < sizeof address.sun_path, "socket path length");
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    Require(fd >= 0, "socket");
    // The socket file stays after the descriptor is closed.
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    Require(bound, "bind");
    return path;
}

const FileKind kKinds[] = {
    {"RegularFile", [](const TempDir& dir) { return Written(dir, kDocument); }, true, "h:1"},
    {"EmptyFile", [](const TempDir& dir) { return Written(dir, ""); }, true, ""},
    {"SymlinkToRegularFile", [](const TempDir& dir) { return LinkedTo(dir, Written(dir, kDocument)); }, true, "h:1"},
    {"FileAtBound",
     [](const TempDir& dir) { return Written(dir, DocumentOfSize(XmlConfigReader::kMaxFileSize)); }, true, "h:1"},
    {"FileOverBound",
     [](const TempDir& dir) { return Written(dir, DocumentOfSize(XmlConfigReader::kMaxFileSize + 1)); }, false, ""},
    {"SymlinkToFileOverBound",
     [](const TempDir& dir) {
         return LinkedTo(dir, Written(dir, DocumentOfSize(XmlConfigReader::kMaxFileSize + 1)));
     },
     false, ""},
    {"MissingFile", [](const TempDir& dir) { return dir / "start.xml"; }, false, ""},
    {"DanglingSymlink", [](const TempDir& dir) { return LinkedTo(dir, dir / "start.xml"); }, false, ""},
    {"Directory",
     [](const TempDir& dir) {
         Require(mkdir((dir / "start.xml").c_str(), 0700) == 0, "mkdir");
         return dir / "start.xml";
     },
     false, ""},
    {"Fifo", Fifo, false, ""},
    {"SymlinkToFifo", [](const TempDir& dir) { return LinkedTo(dir, Fifo(dir)); }, false, ""},
    {"Socket", Socket, false, ""},
    {"DevNull", [](const TempDir&) { return std::string("/dev/null"); }, false, ""},
    {"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }, false, ""},
    {"SymlinkToDevZero", [](const TempDir& dir) { return LinkedTo(dir, "/dev/zero"); }, false, ""},
};

class ReaderFileKind : public testing::TestWithParam<FileKind>
{
};

TEST_P(ReaderFileKind, RegularWithinBound)
{
    const FileKind& kind = GetParam();
    TempDir dir;
    const std::string file = kind.setup(dir);
    const std::optional<Outcome> outcome = CheckInChild(file);
    ASSERT_TRUE(outcome) << "the check of " << file << " blocked or crashed";
    EXPECT_EQ(outcome->canRead, kind.readable);
    EXPECT_EQ(outcome->value, kind.value);
    EXPECT_EQ(outcome->errors, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReaderFileKind, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<FileKind>& info) { return std::string(info.param.name); });

// A FIFO that holds a whole document is turned down just the same, and
// nothing is taken from it.
TEST(XmlConfigReaderFile, FifoWithWriterNotRead)
{
    TempDir dir;
    const std::string file = Fifo(dir);
    // O_RDWR keeps the FIFO open without blocking and lets data wait in it.
    const int writer = open(file.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, kDocument.data(), kDocument.size()), static_cast<ssize_t>(kDocument.size()));
    const std::optional<Outcome> outcome = CheckInChild(file);
    ASSERT_TRUE(outcome) << "the check blocked or crashed";
    EXPECT_FALSE(outcome->canRead);
    EXPECT_EQ(outcome->value, "");

    // Everything written is still there to read.
    std::string left(kDocument.size() + 1, '\0');
    EXPECT_EQ(read(writer, left.data(), left.size()), static_cast<ssize_t>(kDocument.size()));
    close(writer);
}

} // namespace
