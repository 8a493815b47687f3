/*
 * Carries requests to a patch server through Ice's asynchronous calls and sees each of them to its
 * end. Send enters a request in m_waiting and Start launches an attempt, whose callbacks lead back
 * to Sent and Completed. Failures go through Fail or HandOnFailure, while timeouts and silence
 * found by the watchdog go through MoveAway, which calls Start again. Every start, silence or
 * close raises the request's attempt number, so a late answer to an older attempt is dropped.
 * Handlers, Ice calls and calls to the ReplicaChoice are made with m_mutex released, since the
 * paths they lead to take it again.
 */
#include "patch/server/ServerLink.h"

#include <Ice/Ice.h>

#include <algorithm>

struct ServerLink::Request
{
    std::uint64_t id = 0;
    Begin begin;
    End end;
    Failed failed;
    Missing missing = Missing::Fails;
    // Guarded by the link's m_mutex:
    int attempt = 0;               // the attempt whose answer counts
    bool resent = false;           // already sent once more to another server
    bool moving = false;           // waiting for another server to be found
    Ice::AsyncResultPtr result;    // the attempt in flight
    Ice::ConnectionPtr connection; // where it went, once sent
    Clock::time_point sentAt;
};

// Ice's callback for one attempt of a request.
class ServerLink::Attempt : public IceUtil::Shared
{
public:
    Attempt(const std::weak_ptr<ServerLink>& link, const RequestPtr& request, int number)
        : m_link(link), m_request(request), m_number(number)
    {
    }

    void Completed(const Ice::AsyncResultPtr& result)
    {
        if (const std::shared_ptr<ServerLink> link = m_link.lock())
            link->Completed(m_request, m_number, result);
    }

    // A request that timed out no longer says which connection it was on;
    // once sent, it is on the proxy's.
    void Sent(const Ice::AsyncResultPtr& result)
    {
        if (const std::shared_ptr<ServerLink> link = m_link.lock())
            link->Sent(m_request, m_number, result->getProxy()->ice_getCachedConnection());
    }

private:
    // Weak, so that a request in flight does not keep the link alive; a callback that comes after
    // the link is gone does nothing.
    const std::weak_ptr<ServerLink> m_link;
    const RequestPtr m_request;
    const int m_number;
};

namespace
{
std::exception_ptr ClosedFailure()
{
    return std::make_exception_ptr(Ice::InvocationCanceledException(__FILE__, __LINE__));
}
} // namespace

std::shared_ptr<ServerLink> ServerLink::Create(const IcePatch2::FileServerPrx& server)
{
    std::shared_ptr<ServerLink> link(new ServerLink(server));
    // The watchdog needs a weak_ptr to the link, so it can start only once a shared_ptr owns it,
    // not in the constructor.
    if (link->m_answerTimeoutMs > 0)
        link->m_watchdog = std::thread(&ServerLink::Watch, std::weak_ptr<ServerLink>(link));
    return link;
}

// Ice uses negative values for special timeouts, such as -1 for none; they become 0 here, which
// means no watchdog and no change to the proxies.
ServerLink::ServerLink(const IcePatch2::FileServerPrx& server)
    : m_choice(new ReplicaChoice(server)), m_answerTimeoutMs(std::max(0, server->ice_getInvocationTimeout()))
{
}

ServerLink::~ServerLink()
{
    Close();
    // The watchdog may hold the last reference for a moment.
    if (m_watchdog.joinable())
        m_watchdog.detach();
}

void ServerLink::Send(const Begin& begin, const End& end, const Failed& failed, Missing missing)
{
    const RequestPtr request = std::make_shared<Request>();
    request->begin = begin;
    request->end = end;
    request->failed = failed;
    request->missing = missing;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closed = m_closed;
        if (!closed)
        {
            request->id = ++m_lastId;
            // The quiet time starts with the first request to wait. Otherwise, with a 20 s
            // timeout, a request sent after a minute of idling would find the server silent at
            // once.
            if (m_waiting.empty())
                m_quietSince = Clock::now();
            m_waiting[request->id] = request;
        }
    }
    if (closed)
        failed(ClosedFailure());
    else
        Start(request, m_choice->Current());
}

void ServerLink::Start(const RequestPtr& request, const IcePatch2::FileServerPrx& server)
{
    IceUtil::Handle<Attempt> attempt;
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return; // Close failed it
        // From here on, answers to the request's earlier attempts no longer match and are ignored.
        number = ++request->attempt;
        request->moving = false;
        request->result = nullptr;
        request->connection = nullptr;
        request->sentAt = Clock::now();
        attempt = new Attempt(weak_from_this(), request, number);
    }
    try
    {
        const IcePatch2::FileServerPrx target = Untimed(server);
        const Ice::AsyncResultPtr result =
            request->begin(target, Ice::newCallback(attempt, &Attempt::Completed, &Attempt::Sent));
        std::lock_guard<std::mutex> lock(m_mutex);
        // The answer may have come, or the attempt been given up, before begin returned. Storing
        // the result then would leave a cycle: the result holds the callback, which holds the
        // request, which holds the result.
        if (request->attempt == number && !result->isCompleted())
            request->result = result;
    }
    catch (const std::exception&)
    {
        Fail(request, std::current_exception());
    }
}

IcePatch2::FileServerPrx ServerLink::Untimed(const IcePatch2::FileServerPrx& server)
{
    // The link keeps the time itself (see above). One proxy per server: a
    // new one looks its connection up again, at some cost per request.
    if (m_answerTimeoutMs <= 0)
        return server;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compared by address. m_untimedFor keeps the proxy alive, so that a different one cannot turn
    // up at the same address.
    if (m_untimedFor.get() != server.get())
    {
        m_untimed = IcePatch2::FileServerPrx::uncheckedCast(server->ice_invocationTimeout(-1));
        m_untimedFor = server;
    }
    return m_untimed;
}

void ServerLink::Sent(const RequestPtr& request, int attempt, const Ice::ConnectionPtr& connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A late report from an older attempt must not replace the connection by which a silent server
    // is recognised.
    if (request->attempt == attempt)
        request->connection = connection;
}

void ServerLink::Completed(const RequestPtr& request, int attempt, const Ice::AsyncResultPtr& result)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto waiting = m_waiting.find(request->id);
        if (waiting == m_waiting.end() || request->attempt != attempt)
            return; // superseded by a later attempt, or the link is closed
        m_waiting.erase(waiting);
        request->result = nullptr;
        const Clock::time_point now = Clock::now();
        // One completion restarts the quiet time for all waiting requests. With a 20 s timeout, an
        // answer at 18 s puts off silence until 38 s.
        m_quietSince = now;
        const double took = std::chrono::duration<double>(now - request->sentAt).count();
        // 0 stands for nothing measured yet, so it must not enter the minimum: 0.30, 0.12 and 0.25
        // s leave 0.12.
        m_roundTrip = m_roundTrip > 0 ? std::min(m_roundTrip, took) : took;
    }
    try
    {
        request->end(IcePatch2::FileServerPrx::uncheckedCast(result->getProxy()), result);
    }
    catch (const Ice::TimeoutException&)
    {
        Ice::ConnectionPtr silent;
        bool closed = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            closed = m_closed;
            if (!closed)
            {
                silent = request->connection;
                // Set together with the return to m_waiting, so that the watchdog skips the
                // request while another server is sought, yet Close can still find and fail it.
                request->moving = true;
                m_waiting[request->id] = request;
            }
        }
        // Out of m_waiting, the request is this thread's to end.
        if (closed)
            request->failed(ClosedFailure());
        else
            MoveAway({request}, silent, std::current_exception());
    }
    catch (const std::exception&)
    {
        HandOnFailure(request, std::current_exception());
    }
}

void ServerLink::MoveAway(const std::vector<RequestPtr>& requests, const Ice::ConnectionPtr& silent,
                          const std::exception_ptr& failure)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const RequestPtr& request : requests)
            request->moving = true;
    }
    // A strong reference, held by the callback: the link stays alive until the search for another
    // server has ended.
    const std::shared_ptr<ServerLink> self = shared_from_this();
    m_choice->MoveAway(silent, [self, requests, failure](const IcePatch2::FileServerPrx& other) {
        for (const RequestPtr& request : requests)
        {
            bool again = false;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                // A null proxy means that no other server was found. At the first silence resent
                // is false and the request starts again; at the second it is true and the request
                // fails with the failure given.
                again = other && !request->resent;
                request->resent = true;
            }
            if (again)
                self->Start(request, other);
            else
                self->Fail(request, failure);
        }
    });
}

void ServerLink::Fail(const RequestPtr& request, const std::exception_ptr& failure)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.erase(request->id) == 0)
            return; // ended already, or Close failed it
    }
    HandOnFailure(request, failure);
}

// The request must already be out of m_waiting, and m_mutex must be free, as RecordFailure takes
// it. Rethrowing is how the exception's type is found; the type decides only whether the failure
// is recorded, and the request's handler gets it in any case.
void ServerLink::HandOnFailure(const RequestPtr& request, const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const Ice::OperationNotExistException&)
    {
        // An older server; the patcher asks it otherwise.
    }
    catch (const IcePatch2::FileAccessException&)
    {
        if (request->missing == Missing::Fails)
            RecordFailure(failure);
    }
    catch (...)
    {
        RecordFailure(failure);
    }
    request->failed(failure);
}

void ServerLink::Watch(const std::weak_ptr<ServerLink>& weak)
{
    // A reference for one round at a time: the link may end meanwhile.
    for (;;)
    {
        const std::shared_ptr<ServerLink> link = weak.lock();
        if (!link || !link->WatchOnce())
            return;
    }
}

// One round of the watchdog; false ends its thread.
bool ServerLink::WatchOnce()
{
    // A twentieth of the timeout, within 50 to 500 ms: 4000 ms gives 200, 600 ms gives 50 rather
    // than 30, and 20000 ms gives 500 rather than 1000.
    const auto period = std::chrono::milliseconds(std::clamp(m_answerTimeoutMs / 20, 50, 500));
    const auto timeout = std::chrono::milliseconds(m_answerTimeoutMs);
    std::vector<RequestPtr> silent;
    std::vector<Ice::AsyncResultPtr> cancelled;
    Ice::ConnectionPtr connection;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait releases m_mutex. Testing m_closed also covers a Close that came before the
        // wait, whose notification would be missed.
        m_changed.wait_for(lock, period, [this] { return m_closed; });
        const Clock::time_point now = Clock::now();
        if (m_closed)
            return false;
        if (m_waiting.empty() || now - m_quietSince < timeout)
            return true;
        // Gives the next server a full timeout; without this the next round would find the link
        // silent again.
        m_quietSince = now;
        for (const auto& waiting : m_waiting)
        {
            const RequestPtr& request = waiting.second;
            if (request->moving)
                continue;
            ++request->attempt; // its answer, should it come, no longer counts
            request->moving = true;
            // Null while begin has not yet returned; the raised attempt number then keeps Start
            // from storing the result.
            if (request->result)
                cancelled.push_back(request->result);
            request->result = nullptr;
            // The first connection known stands for the silent server; it stays null if none of
            // these requests was reported sent.
            if (!connection)
                connection = request->connection;
            silent.push_back(request);
        }
    }
    // Cancelling completes the attempt, and Completed takes m_mutex, so this waits until the lock
    // is released. The attempt number has been raised, so that completion is ignored.
    for (const Ice::AsyncResultPtr& result : cancelled)
        result->cancel();
    if (!silent.empty())
        MoveAway(silent, connection, std::make_exception_ptr(Ice::InvocationTimeoutException(__FILE__, __LINE__)));
    return true;
}

double ServerLink::RoundTrip() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_roundTrip;
}

std::exception_ptr ServerLink::FirstFailure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

std::string ServerLink::LookupFailure() const
{
    return m_choice->LookupFailure();
}

void ServerLink::RecordFailure(const std::exception_ptr& failure)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_failure)
        m_failure = failure;
}

void ServerLink::Close()
{
    std::vector<RequestPtr> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second call returns at once, even while the first is still failing requests on another
        // thread.
        if (m_closed)
            return;
        // Closing and emptying m_waiting under one lock leaves no gap: a Send either sees m_closed
        // or has its request in this list. Once the map is empty, Completed and Fail find nothing
        // to end, so each handler is called here alone.
        m_closed = true;
        for (const auto& entry : m_waiting)
            waiting.push_back(entry.second);
        m_waiting.clear();
    }
    m_changed.notify_all();
    // A handler on the watchdog thread may close the link, and a thread cannot join itself.
    // Otherwise no watchdog round is still running after this.
    if (m_watchdog.joinable() && m_watchdog.get_id() != std::this_thread::get_id())
        m_watchdog.join();
    const std::exception_ptr closed = ClosedFailure();
    for (const RequestPtr& request : waiting)
    {
        Ice::AsyncResultPtr result;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The result holds the callback, which holds the request: let go.
            result = request->result;
            request->result = nullptr;
            ++request->attempt; // its answer, should it come, no longer counts
        }
        try
        {
            if (result)
                result->cancel();
        }
        catch (const std::exception&)
        {
            // The communicator is already gone.
        }
        // Called directly, not through HandOnFailure, which would record the close as a failure.
        request->failed(closed);
    }
    m_choice->DropSilent();
}
