// The test support's network link as a program, for scripts.
//
//   relay --to PORT [--port PORT] [--delay MS] [--rate BYTES_PER_SECOND]
//     Relays 127.0.0.1:PORT (see Relay.h). Prints its own port on the first
//     line of standard output, runs until SIGTERM or SIGINT, then prints
//     "to-server N to-client M" (bytes passed on each way) and exits 0.
//
//   relay --measure BYTES [--delay MS] [--rate BYTES_PER_SECOND]
//     Sends BYTES through a relay to a sink of its own as fast as it can
//     and prints the seconds from the first byte sent to the last received,
//     the rate reached from the first byte received to the last, and the
//     cap.
#include "support/Relay.h"

#include "support/LoopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

int Usage()
{
    std::cerr << "usage: relay --to PORT [--port PORT] [--delay MS] [--rate BYTES_PER_SECOND]\n"
                 "       relay --measure BYTES [--delay MS] [--rate BYTES_PER_SECOND]\n";
    return 2;
}

bool Number(const char* text, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0;
}

int Serve(int target, int port, int delay, long long rate)
{
    // The signals wait for sigwait, in this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Relay relay(target, delay, rate, nullptr, port);
    std::cout << relay.Port() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    relay.Stop();
    std::cout << "to-server " << relay.BytesToServer() << " to-client " << relay.BytesToClient() << std::endl;
    return 0;
}

int Measure(long long bytes, int delay, long long rate)
{
    signal(SIGPIPE, SIG_IGN);
    const int sink = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(sink, 1) != 0 ||
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("no sink: ") + std::strerror(errno));

    Relay relay(ntohs(address.sin_port), delay, rate);
    long long received = 0, firstSize = 0;
    Clock::time_point firstSeen, last;
    std::thread reader([&] {
        const int fd = ::accept(sink, nullptr, nullptr);
        char buffer[64 * 1024];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        {
            if (received == 0)
            {
                firstSeen = Clock::now();
                firstSize = got;
            }
            received += got;
            last = Clock::now();
        }
        ::close(fd);
    });

    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = LoopbackAddress(relay.Port());
    if (::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error(std::string("cannot reach the relay: ") + std::strerror(errno));
    const std::string block(64 * 1024, 'x');
    const Clock::time_point first = Clock::now();
    for (long long left = bytes; left > 0;)
    {
        const std::size_t size = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
        const ssize_t sent = ::send(out, block.data(), size, MSG_NOSIGNAL);
        if (sent <= 0)
            throw std::runtime_error(std::string("sending failed: ") + std::strerror(errno));
        left -= sent;
    }
    ::shutdown(out, SHUT_WR);
    reader.join();
    ::close(out);
    ::close(sink);
    relay.Stop();

    // The rate from the first byte received to the last: the handshake and
    // the delay come once, before the stream.
    const double seconds = std::chrono::duration<double>(last - first).count();
    const double streaming = std::chrono::duration<double>(last - firstSeen).count();
    const double reached = (received - firstSize) / streaming;
    std::printf("%lld bytes in %.2f s through a relay of %d ms each way (first byte after %.2f s): %.2f MB/s",
                received, seconds, delay, std::chrono::duration<double>(firstSeen - first).count(), reached / 1e6);
    if (rate > 0)
        std::printf(", cap %.2f MB/s (%.1f %% of it)", rate / 1e6, 100.0 * reached / rate);
    std::printf("\n");
    return received == bytes ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    long long target = -1, port = 0, delay = 0, rate = 0, measure = -1;
    for (int i = 1; i < argc; i += 2)
    {
        const std::string name = argv[i];
        long long value = 0;
        if (i + 1 >= argc || !Number(argv[i + 1], value))
            return Usage();
        if (name == "--to")
            target = value;
        else if (name == "--port")
            port = value;
        else if (name == "--delay")
            delay = value;
        else if (name == "--rate")
            rate = value;
        else if (name == "--measure")
            measure = value;
        else
            return Usage();
    }
    if ((target < 0) == (measure < 0) || target > 65535 || port > 65535 || delay > 60000)
        return Usage();
    try
    {
        if (measure >= 0)
            return Measure(measure, static_cast<int>(delay), rate);
        return Serve(static_cast<int>(target), static_cast<int>(port), static_cast<int>(delay), rate);
    }
    catch (const std::exception& ex)
    {
        std::cerr << "relay: " << ex.what() << std::endl;
        return 1;
    }
}
