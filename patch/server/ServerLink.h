// The requests the launcher sends to the real patch server, asynchronously,
// as many at once as their senders like.
//
// On a long, slow line an answer can wait behind many others that the
// server sends first; that is no silence. So the answer timeout (the server
// proxy's invocation timeout) does not bound each request: the server is
// silent when it has answered nothing for that long while requests wait
// for it. Its requests then go once more to another server of the same
// proxy (ReplicaChoice); a request that meets a second silent server, or a
// server whose connection times out, fails with a timeout. Without an
// answer timeout every request waits as long as its connection lives.
//
// The shortest time a request took there and back stands for the line's
// round trip.
//
// Every request sent ends exactly once: its End handler runs, or its
// Failed handler does (a failure, the link's close, or a request sent
// after it). A request is in m_waiting until it ends; the thread that takes
// it out, under m_mutex, is the one that calls its handler.
//
// Threads: Send may be called on any thread and never waits for the
// network. A request's End and Failed handlers run on Ice's client thread
// pool, on the link's watchdog thread when the server went silent and no
// other is left, on the sending thread when Ice refuses the request at
// once or the link is closed, or on the thread that closes the link. m_mutex guards every field
// below it and the requests' attempt fields.
#ifndef LAUNCHER_PATCH_SERVERLINK_H
#define LAUNCHER_PATCH_SERVERLINK_H

#include "patch/server/ReplicaChoice.h"

#include <IcePatch2/FileServer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ServerLink : public std::enable_shared_from_this<ServerLink>
{
public:
    // Starts the request on `server` with `done` as its callback.
    typedef std::function<Ice::AsyncResultPtr(const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done)>
        Begin;
    // Takes the answer from `result` (through `server`'s end_ method) and
    // hands it on. Whatever it throws is the request's failure.
    typedef std::function<void(const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result)> End;
    typedef std::function<void(const std::exception_ptr& failure)> Failed;

    // Starts the watchdog when `server` has an answer timeout.
    static std::shared_ptr<ServerLink> Create(const IcePatch2::FileServerPrx& server);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Whether a file the server cannot open (IcePatch2::FileAccessException)
    // is a failure of the run, or only the request's: a file the launcher
    // asks for on the chance that the server has it.
    enum class Missing
    {
        Fails,
        MayBe
    };

    void Send(const Begin& begin, const End& end, const Failed& failed, Missing missing = Missing::Fails);

    // Seconds; 0 until a request has been answered.
    double RoundTrip() const;

    // The first failure of a request, or one that the link's users found in
    // an answer; null when none.
    std::exception_ptr FirstFailure() const;
    void RecordFailure(const std::exception_ptr& failure);
    // Why no other server could be found when one went silent, or "".
    std::string LookupFailure() const;

    // Ends the link: stops the watchdog, cancels the requests still waiting
    // and fails them (not as the run's failure), and closes the connections
    // to silent servers at once. A later request fails at once, on the
    // sending thread.
    void Close();

private:
    typedef std::chrono::steady_clock Clock;
    struct Request;
    typedef std::shared_ptr<Request> RequestPtr;
    class Attempt;

    explicit ServerLink(const IcePatch2::FileServerPrx& server);
    void Start(const RequestPtr& request, const IcePatch2::FileServerPrx& server);
    // `server` without an invocation timeout, the same proxy for each request.
    IcePatch2::FileServerPrx Untimed(const IcePatch2::FileServerPrx& server);
    void Sent(const RequestPtr& request, int attempt, const Ice::ConnectionPtr& connection);
    void Completed(const RequestPtr& request, int attempt, const Ice::AsyncResultPtr& result);
    // Sends `requests` once more to a server other than the one behind
    // `silent`, or fails them with `failure`.
    void MoveAway(const std::vector<RequestPtr>& requests, const Ice::ConnectionPtr& silent,
                  const std::exception_ptr& failure);
    // Ends `request` with `failure`, unless it has ended or the link closed.
    void Fail(const RequestPtr& request, const std::exception_ptr& failure);
    // Records `failure` and calls the request's handler.
    void HandOnFailure(const RequestPtr& request, const std::exception_ptr& failure);
    // The watchdog thread: leaves a server that answers nothing for the
    // answer timeout while requests wait for it.
    static void Watch(const std::weak_ptr<ServerLink>& link);
    bool WatchOnce();

    const ReplicaChoicePtr m_choice;
    const int m_answerTimeoutMs; // 0: none
    std::thread m_watchdog;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    std::uint64_t m_lastId = 0;
    std::map<std::uint64_t, RequestPtr> m_waiting;
    // Since when the server has been answering nothing while requests wait.
    Clock::time_point m_quietSince;
    double m_roundTrip = 0;
    std::exception_ptr m_failure;
    IcePatch2::FileServerPrx m_untimedFor; // the server m_untimed was made from
    IcePatch2::FileServerPrx m_untimed;
};

#endif
