// The test support's network link: what goes in comes out, late and no
// faster than the cap, and is counted. (That it reaches the cap is the
// benchmark's to show: `relay --measure`.)
#include "support/PatchServer.h"
#include "support/Relay.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// Sends bytes through a Relay to an echo server on the loopback address, and checks their content,
// timing and count when they come back. The echo server takes a single connection and returns what
// it receives until the client's side is closed; it then closes its own side, which lets the
// client's reading loop end as well.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Sends back what it receives until the client closes its side.
class EchoServer
{
public:
    EchoServer() : m_port(PatchServer::FreePort())
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Listening starts before the thread does, so a connection made right after construction
        // is queued and not refused, even if accept() has not been reached.
        EXPECT_EQ(::listen(m_listen, 1), 0);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            char buffer[4096];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    ~EchoServer()
    {
        // This blocks until a connection has come in and ended, so a test has to connect and close
        // its side before the server goes out of scope.
        m_thread.join();
        ::close(m_listen);
    }
    int Port() const { return m_port; }

private:
    const int m_port;
    int m_listen = -1;
    std::thread m_thread;
};

// Reads until the other side closes. An error ends the loop too, so a connection reset before any
// data also gives an empty string.
std::string ReceiveAll(int fd)
{
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(got));
    return received;
}

TEST(RelayTest, EchoArrivesWholeLateAndCapped)
{
    const int delayMs = 20;
    const long long rate = 1024 * 1024;
    const std::string sent = RandomBytes(512 * 1024, 7);

    EchoServer echo;
    Relay relay(echo.Port(), delayMs, rate);
    const int fd = Connect(relay.Port());
    const Clock::time_point start = Clock::now();

    // One byte there and back: the handshake and two delays at least.
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    char one = 0;
    ASSERT_EQ(::recv(fd, &one, 1, MSG_WAITALL), 1);
    const double firstSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Sending needs its own thread because the echo comes back meanwhile: if nobody read it, the
    // buffers on the way could fill and stop both directions. The shutdown ends the echo, and with
    // it ReceiveAll.
    std::thread sender([&] {
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    });
    const std::string received = ReceiveAll(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    ::close(fd);

    EXPECT_EQ(one, 'x');
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes came back";
    EXPECT_GE(firstSeconds, 5 * delayMs / 1000.0);
    // 512 KiB at 1 MiB a second takes at least 0.5 seconds.
    EXPECT_GE(seconds, static_cast<double>(sent.size()) / rate);
    // The single byte sent first counts too: 524288 + 1 = 524289 each way.
    EXPECT_EQ(relay.BytesToServer(), static_cast<long long>(sent.size()) + 1);
    EXPECT_EQ(relay.BytesToClient(), static_cast<long long>(sent.size()) + 1);
    EXPECT_EQ(relay.Connections(), 1);
}

TEST(RelayTest, NoServerClosesTheConnection)
{
    // The client still connects, since the relay itself is listening; it then sees the connection
    // end without a byte.
    Relay relay(PatchServer::FreePort(), 0, 0);
    const int fd = Connect(relay.Port());
    EXPECT_EQ(ReceiveAll(fd), "");
    ::close(fd);
}
} // namespace
