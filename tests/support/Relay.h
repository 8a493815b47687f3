// A network link between 127.0.0.1 and a server on 127.0.0.1, for tests and
// the benchmark: a TCP relay that listens on a port of its own and passes
// every connection on to the server's port, holding each byte `delayMs`
// before it goes on, in each direction, and carrying at most
// `bytesPerSecond` per direction, shared by all its connections as one line
// is (0: no cap). A new connection reaches the server after a TCP
// handshake's one and a half round trips.
//
// The relay is not the bottleneck: its threads only wait for the clock and
// the sockets (the benchmark shows a plain byte stream at the cap).
//
//   Relay relay(server.Port(), 25, 512 * 1024); // 50 ms round trip, 4 Mbit/s
//   ... start.xml names 127.0.0.1:relay.Port() ...
//
// Threads: the constructor starts one thread that accepts connections and
// four per connection (a reader and a writer each way); they end in Stop().
// Every public method may be called from any thread.
#ifndef LAUNCHER_TESTS_RELAY_H
#define LAUNCHER_TESTS_RELAY_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Relay
{
public:
    // Sees the bytes of every connection as they reach the relay, before the
    // delay. Runs on the relay's reader thread of that connection and
    // direction, so calls for the two directions overlap.
    class Observer
    {
    public:
        virtual ~Observer() = default;
        // `connection` counts the relay's connections from 1.
        virtual void Arrived(int connection, bool toServer, const char* data, std::size_t size) = 0;
    };

    // Listens on `listenPort` (0: a free one) of 127.0.0.1. Throws
    // std::runtime_error when it cannot listen.
    Relay(int targetPort, int delayMs, long long bytesPerSecond, Observer* observer = nullptr, int listenPort = 0);
    // Stop().
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const { return m_port; }

    // Bytes passed on so far, client to server and server to client.
    long long BytesToServer() const { return m_toServer.passed; }
    long long BytesToClient() const { return m_toClient.passed; }
    int Connections() const { return m_connections; }

    // Closes the listening port and every connection at once, and waits for
    // the relay's threads. Bytes still held back are dropped.
    void Stop();

private:
    // One direction of the line: when it is free to send again.
    struct Line
    {
        std::mutex mutex;
        double freeAt = 0; // seconds on the steady clock
        std::atomic<long long> passed{0};
    };
    class Connection;

    void Accept();
    void Reap(bool all);

    const int m_targetPort;
    const double m_delay; // seconds
    const long long m_rate;
    Observer* const m_observer;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    Line m_toServer;
    Line m_toClient;
    std::thread m_acceptor;
    std::mutex m_mutex; // guards m_live
    std::vector<std::unique_ptr<Connection>> m_live;
};

#endif
