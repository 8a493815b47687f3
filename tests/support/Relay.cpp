/*
 * Forwards TCP connections through threads that hold bytes back to imitate a slower line. Accept()
 * wraps each client socket in a Connection, whose Setup() waits out the handshake, connects to the
 * target and starts a reader and a writer per direction. Read() stamps pieces with a release time
 * and queues them in a Pump; Write() sends them when that time comes. The connections share one
 * Line per direction and so compete for its rate. Stop() ends the acceptor first, so that no
 * connection is added while the others are torn down.
 */
#include "support/Relay.h"

#include "support/LoopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

// send() may take only part of the data: if it takes 600 of 1000 bytes, the loop goes on with the
// other 400. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would
// end the process.
bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Turns off Nagle's algorithm, which could hold a small piece back beyond its release time while
// earlier data is unacknowledged.
void NoDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
} // namespace

// One client connection and its counterpart to the server, each direction
// pumped by a reader (which stamps the bytes with the time they may go on)
// and a writer (which waits for that time).
class Relay::Connection
{
public:
    Connection(Relay& relay, int id, int clientFd) : m_relay(relay), m_id(id), m_client(clientFd)
    {
        // A thread of its own keeps the simulated handshake from holding up Accept().
        m_setup = std::thread([this] { Setup(); });
    }

    ~Connection()
    {
        // Shut() wakes the threads wherever they wait. m_setup is joined first because it is the
        // one that creates the pump threads; the sockets are closed only after the last join, so
        // no thread uses a closed descriptor.
        Shut();
        if (m_setup.joinable())
            m_setup.join();
        for (Pump* pump : {&m_up, &m_down})
        {
            if (pump->reader.joinable())
                pump->reader.join();
            if (pump->writer.joinable())
                pump->writer.join();
        }
        ::close(m_client);
        if (m_server >= 0)
            ::close(m_server);
    }

    // Every thread of the connection has ended.
    bool Finished() const { return m_finished == 5; }

    // Ends both directions at once.
    void Shut()
    {
        // The closed flag ends waits on the condition variable, and the socket shutdown below ends
        // a blocked recv() or send(). The flags are set before m_fdMutex is taken; Setup() relies
        // on that order.
        for (Pump* pump : {&m_up, &m_down})
        {
            std::lock_guard<std::mutex> lock(pump->mutex);
            pump->closed = true;
            pump->changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_fdMutex);
        ::shutdown(m_client, SHUT_RDWR);
        if (m_server >= 0)
            ::shutdown(m_server, SHUT_RDWR);
    }

private:
    struct Piece
    {
        Clock::time_point release;
        std::string bytes; // empty: the sender closed its side
    };

    struct Pump
    {
        // Both descriptors are borrowed from the Connection, which closes them.
        int from = -1;
        int to = -1;
        bool toServer = false;
        Line* line = nullptr;
        std::mutex mutex; // guards queue, queued, closed
        std::condition_variable changed;
        std::deque<Piece> queue;
        // The sum of the byte counts in queue, compared with QueueLimit() by the reader.
        std::size_t queued = 0;
        bool closed = false;
        std::thread reader;
        std::thread writer;
    };

    void Setup()
    {
        // The TCP handshake: the server accepts one and a half round trips
        // after the client's first packet.
        {
            std::unique_lock<std::mutex> lock(m_up.mutex);
            // Three one-way delays, so 25 ms gives 75 ms. Waiting on the condition variable lets
            // Shut() cut this short.
            const auto handshake = std::chrono::duration<double>(3 * m_relay.m_delay);
            m_up.changed.wait_for(lock, handshake, [this] { return m_up.closed; });
            if (m_up.closed)
            {
                // Counts this thread and the four pump threads that will not start, so that
                // Finished() becomes true and Reap() can remove the connection.
                m_finished += 5;
                return;
            }
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = LoopbackAddress(m_relay.m_targetPort);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        {
            if (server >= 0)
                ::close(server);
            // As a refused connection looks to the client, once it is in.
            ::shutdown(m_client, SHUT_RDWR);
            m_finished += 5;
            return;
        }
        NoDelay(server);
        {
            // Closes a race with Shut(). If Shut() had this mutex first, it saw no server socket,
            // but closed is already set and the shutdown happens here. If Setup() comes first,
            // Shut() finds m_server and shuts it down itself.
            std::lock_guard<std::mutex> lock(m_fdMutex);
            m_server = server;
            if (m_up.closed)
                ::shutdown(m_server, SHUT_RDWR);
        }
        Start(m_up, m_client, m_server, true, m_relay.m_toServer);
        Start(m_down, m_server, m_client, false, m_relay.m_toClient);
        ++m_finished;
    }

    void Start(Pump& pump, int from, int to, bool toServer, Line& line)
    {
        pump.from = from;
        pump.to = to;
        pump.toServer = toServer;
        pump.line = &line;
        pump.reader = std::thread([this, &pump] {
            Read(pump);
            ++m_finished;
        });
        pump.writer = std::thread([this, &pump] {
            Write(pump);
            ++m_finished;
        });
    }

    // Reads in pieces of about a millisecond of the line, so that the
    // release times follow the rate closely.
    std::size_t ReadSize() const
    {
        const long long rate = m_relay.m_rate;
        if (rate <= 0)
            return 64 * 1024;
        // At 10,000,000 bytes per second this reads up to 10,000 bytes at a time. At 524,288 the
        // quotient is 524, which is raised to 1460.
        return static_cast<std::size_t>(std::clamp<long long>(rate / 1000, 1460, 64 * 1024));
    }

    // How much may wait in the relay before it stops reading: what the line
    // holds in flight, and a router's queue of a tenth of a second.
    std::size_t QueueLimit() const
    {
        const long long rate = m_relay.m_rate;
        if (rate <= 0)
            return 16 * 1024 * 1024;
        const double bytes = static_cast<double>(rate) * (m_relay.m_delay + 0.1);
        // With 524,288 bytes per second and a delay of 0.025 s the product is 65,536, so the
        // minimum of 262,144 applies.
        return std::max<std::size_t>(256 * 1024, static_cast<std::size_t>(bytes));
    }

    void Read(Pump& pump)
    {
        const std::size_t readSize = ReadSize();
        const std::size_t limit = QueueLimit();
        std::string buffer(readSize, '\0');
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock(pump.mutex);
                // Not reading while the queue is full lets the socket buffers fill, and TCP then
                // slows the sender. The check comes before the read, so the queue can pass the
                // limit by less than one read.
                pump.changed.wait(lock, [&] { return pump.queued < limit || pump.closed; });
                if (pump.closed)
                    return;
            }
            const ssize_t got = ::recv(pump.from, &buffer[0], readSize, 0);
            if (got < 0 && errno == EINTR)
                continue;
            // End of stream and a receive error both become size 0, which queues an empty piece
            // behind the remaining data and ends this reader.
            const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
            const Clock::time_point now = Clock::now();
            Clock::time_point sent = now;
            {
                std::lock_guard<std::mutex> lock(pump.line->mutex);
                // Reserves the line for this piece, starting now or when the line falls free,
                // whichever is later. At 1,000,000 bytes per second, two pieces of 10,000 bytes
                // arriving together on an idle line end after 10 and 20 ms; a delay of 25 ms
                // releases them after 35 and 45 ms.
                const double start = std::max(std::chrono::duration<double>(now.time_since_epoch()).count(),
                                              pump.line->freeAt);
                const double end = start + (m_relay.m_rate > 0 ? static_cast<double>(size) / m_relay.m_rate : 0.0);
                pump.line->freeAt = end;
                sent = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(end)));
            }
            if (size > 0 && m_relay.m_observer)
                m_relay.m_observer->Arrived(m_id, pump.toServer, buffer.data(), size);
            Piece piece;
            piece.release = sent + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_relay.m_delay));
            piece.bytes.assign(buffer.data(), size);
            {
                std::lock_guard<std::mutex> lock(pump.mutex);
                pump.queued += size;
                pump.queue.push_back(std::move(piece));
                pump.changed.notify_all();
            }
            if (size == 0)
                return;
        }
    }

    void Write(Pump& pump)
    {
        for (;;)
        {
            Piece piece;
            {
                std::unique_lock<std::mutex> lock(pump.mutex);
                // Conditions are checked anew after each wake-up, since notifications also come
                // for new pieces, freed space and closing.
                for (;;)
                {
                    if (pump.closed)
                        return;
                    if (pump.queue.empty())
                        pump.changed.wait(lock);
                    else if (Clock::now() < pump.queue.front().release)
                        pump.changed.wait_until(lock, pump.queue.front().release);
                    else
                        break;
                }
                piece = std::move(pump.queue.front());
                pump.queue.pop_front();
                pump.queued -= piece.bytes.size();
                // Wakes a reader that is waiting for room in the queue.
                pump.changed.notify_all();
            }
            // Passes on the half-close after the data before it, while the other direction can
            // keep flowing.
            if (piece.bytes.empty())
            {
                ::shutdown(pump.to, SHUT_WR);
                return;
            }
            if (!SendAll(pump.to, piece.bytes.data(), piece.bytes.size()))
            {
                // A failed send ends both directions. The pump's mutex is not held here, which
                // matters because Shut() locks it.
                Shut();
                return;
            }
            pump.line->passed += static_cast<long long>(piece.bytes.size());
        }
    }

    Relay& m_relay;
    const int m_id;
    const int m_client;
    std::mutex m_fdMutex; // guards m_server
    int m_server = -1;
    std::atomic<int> m_finished{0};
    Pump m_up;   // client to server
    Pump m_down; // server to client
    std::thread m_setup;
};

Relay::Relay(int targetPort, int delayMs, long long bytesPerSecond, Observer* observer, int listenPort)
    : m_targetPort(targetPort), m_delay(delayMs / 1000.0), m_rate(bytesPerSecond), m_observer(observer)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Allows a fixed listenPort to be bound again while old connections on it are in TIME_WAIT.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(listenPort);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // Taken before close(), which may change errno.
        const std::string error = std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        throw std::runtime_error("the relay cannot listen on 127.0.0.1:" + std::to_string(listenPort) + ": " + error);
    }
    m_port = ntohs(address.sin_port);
    // Started last, so a failure above throws with no thread running.
    m_acceptor = std::thread([this] { Accept(); });
}

Relay::~Relay()
{
    Stop();
}

void Relay::Accept()
{
    for (;;)
    {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            // An interrupted call or a client that gave up before being accepted does not end the
            // loop.
            if (!m_stopping && (errno == EINTR || errno == ECONNABORTED))
                continue;
            return;
        }
        if (m_stopping)
        {
            ::close(fd);
            return;
        }
        NoDelay(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Finished connections are removed only when a new one arrives or in Stop(). Their threads
        // are done, so the joins in the destructor are short.
        Reap(false);
        m_live.push_back(std::make_unique<Connection>(*this, ++m_connections, fd));
    }
}

void Relay::Reap(bool all)
{
    for (auto connection = m_live.begin(); connection != m_live.end();)
    {
        if (all || (*connection)->Finished())
            connection = m_live.erase(connection);
        else
            ++connection;
    }
}

void Relay::Stop()
{
    // Set before the shutdown that wakes accept4(), so the acceptor sees it and leaves its loop.
    // The descriptor is closed only after the join, while the acceptor can no longer use it.
    m_stopping = true;
    if (m_listenFd >= 0)
        ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shutting all of them down first lets their threads wind up in parallel before Reap() joins
    // them one by one.
    for (const auto& connection : m_live)
        connection->Shut();
    Reap(true);
}
