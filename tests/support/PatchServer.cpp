/*
 * Drives the icepatch2 tools as child processes over a temporary directory. Files are laid out
 * first with Add() and ServeBomb(), because Start() indexes the directory once before it launches
 * the server. m_pid says whether a server is running, and Kill() resets it, also on destruction.
 * m_port outlives Kill(), so the address can still be asked for afterwards. The static port
 * helpers use plain sockets and the kernel's connection table, independent of any server.
 */
#include "support/PatchServer.h"

#include "support/LoopbackAddress.h"

#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Runs a program with its output on /dev/null; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the caller sees 127 as the exit status.
        _exit(127);
    }
    return pid;
}

} // namespace

PatchServer::PatchServer() = default;

PatchServer::~PatchServer()
{
    Kill();
}

void PatchServer::Add(const std::string& relative, const std::string& content) const
{
    m_files.Write(relative, content);
}

// Call it before Start(), which runs the indexing. The zeros are compressed in pieces of 1 MiB, so
// a huge `unpacked` never has to fit in memory.
void PatchServer::ServeBomb(const std::string& relative, std::size_t unpacked) const
{
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 cannot compress here");
    std::vector<char> zeros(1024 * 1024, '\0');
    std::string bomb;
    char out[64 * 1024];
    std::size_t left = unpacked;
    for (int action = BZ_RUN;;)
    {
        const std::size_t now = std::min(left, zeros.size());
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<unsigned int>(now);
        left -= now;
        // The last piece is handed over with BZ_FINISH: 1.5 MiB goes as 1 MiB with BZ_RUN, then
        // 0.5 MiB with BZ_FINISH. With `unpacked` 0 the first round already finishes an empty
        // stream.
        if (left == 0)
            action = BZ_FINISH;
        int status;
        // One call may stop because `out` is full, so it repeats until the input is used up and,
        // when finishing, until bzip2 reports the end of the stream.
        do
        {
            stream.next_out = out;
            stream.avail_out = sizeof out;
            status = BZ2_bzCompress(&stream, action);
            bomb.append(out, sizeof out - stream.avail_out);
        } while (stream.avail_in > 0 || (action == BZ_FINISH && status != BZ_STREAM_END));
        if (action == BZ_FINISH)
            break;
    }
    BZ2_bzCompressEnd(&stream);
    const std::string copy = m_files / (relative + ".bz2");
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bomb;
    // Reading the original's time throws when `relative` was not added. The hour makes the copy
    // clearly newer whatever the file system's time resolution.
    std::filesystem::last_write_time(
        copy, std::filesystem::last_write_time(m_files / relative) + std::chrono::hours(1));
}

// Kill() comes before a second Start(), since m_pid holds one process.
void PatchServer::Start(const std::vector<std::string>& options, const std::string& protocol)
{
    const pid_t calc = Spawn({"icepatch2calc", m_files.Path()});
    int status = 0;
    if (calc < 0 || waitpid(calc, &status, 0) != calc || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("icepatch2calc failed on " + m_files.Path());

    m_protocol = protocol;
    m_port = m_fixedPort > 0 ? m_fixedPort : FreePort();
    std::vector<std::string> argv{"icepatch2server",
                                  "--IcePatch2.Endpoints=" + protocol + " -h 127.0.0.1 -p " + std::to_string(m_port),
                                  "--IcePatch2.Directory=" + m_files.Path()};
    argv.insert(argv.end(), options.begin(), options.end());
    m_pid = Spawn(argv);
    // Up to 500 tries with 10 ms between them, so about five seconds before giving up.
    for (int i = 0; i < 500; ++i)
    {
        if (Accepts(m_port))
            return;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            // waitpid has already reaped the child, so its pid may be reused and Kill() must not
            // signal it.
            m_pid = -1;
            throw std::runtime_error("icepatch2server ended at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    throw std::runtime_error("icepatch2server did not start listening");
}

void PatchServer::Kill()
{
    // kill() with pid 0 or -1 would signal a whole group of processes or every one it may reach.
    // The check also makes repeated calls harmless.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    // Waiting leaves no zombie, and the process has ended by the time Kill() returns.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void PatchServer::Freeze()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

std::string PatchServer::Address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string PatchServer::Proxy() const
{
    return "IcePatch2/server:" + m_protocol + " -h 127.0.0.1 -p " + std::to_string(m_port);
}

bool PatchServer::HasClient() const
{
    const std::vector<int> ports = ConnectedPorts();
    return m_port > 0 && std::find(ports.begin(), ports.end(), m_port) != ports.end();
}

std::vector<int> PatchServer::ConnectedPorts()
{
    std::vector<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    // A row's local address looks like 0100007F:1F90, with the port in hexadecimal: 1F90 is 8080.
    // State 01 is an established connection, so listening sockets are left out. Without a readable
    // table the result is empty.
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::string::size_type colon = local.find(':');
        if (state == "01" && colon != std::string::npos)
            ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
}

bool PatchServer::Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = LoopbackAddress(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool PatchServer::CanBind(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = LoopbackAddress(port);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Binding to port 0 makes the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning so that the server can bind the port itself.
int PatchServer::FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}
