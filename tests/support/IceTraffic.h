// What an Ice client asks of a patch server through a Relay, read from the
// Ice protocol's messages as they reach the relay: every request with its
// operation and, for the file server's list and chunk requests, their
// arguments, and how many requests of its connection were unanswered when
// it arrived (itself included). Replies are only counted, so a compressed
// reply is no obstacle; a compressed request is recorded without its
// operation.
//
// Threads: Arrived runs on the relay's reader threads; the other methods
// may be called from any thread. m_mutex guards every field.
#ifndef LAUNCHER_TESTS_ICETRAFFIC_H
#define LAUNCHER_TESTS_ICETRAFFIC_H

#include "support/Relay.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class IceTraffic : public Relay::Observer
{
public:
    struct Request
    {
        int connection = 0;
        std::string operation;  // empty for a compressed request
        std::string path;       // getLargeFileCompressed, getFileCompressed
        long long pos = -1;
        int num = -1;
        int partition = -1;     // getLargeFileInfoSeq, getFileInfoSeq
        int inFlight = 0;       // unanswered requests of the connection, this one included
    };

    void Arrived(int connection, bool toServer, const char* data, std::size_t size) override;

    std::vector<Request> Requests() const;
    // The most requests unanswered at the arrival of a request of `operation`.
    int PeakInFlight(const std::string& operation) const;
    // The requests of `operation`.
    std::vector<Request> Of(const std::string& operation) const;

private:
    // One direction of one connection, between messages or inside one.
    struct Stream
    {
        std::string pending;  // the start of a message not yet complete
        long long skip = 0;   // bytes of the current message still to pass over
    };

    void Message(int connection, bool toServer, const std::string& message);

    mutable std::mutex m_mutex;
    std::map<std::pair<int, bool>, Stream> m_streams;
    std::map<int, int> m_unanswered;
    std::vector<Request> m_requests;
};

#endif
