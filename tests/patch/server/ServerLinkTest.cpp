// The link to the patch server ends every request it was given exactly
// once, whichever way the request ends: answered, the server silent for
// the answer timeout, the link closed while it waits, closed as its answer
// turns out to be a timeout, or sent after the close.
#include "patch/server/ServerLink.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// How each request ended: the handlers called, per request.
class Tally
{
public:
    explicit Tally(int requests) : m_ends(requests, 0), m_fails(requests, 0), m_failures(requests) {}

    void Ended(int request)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_ends[request];
        m_changed.notify_all();
    }
    void Failed(int request, const std::exception_ptr& failure)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_fails[request];
        m_failures[request] = failure;
        m_changed.notify_all();
    }

    // Waits (at most a minute) until every request ended once, then a
    // moment more for a second ending that should not come.
    void WaitForAll()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(60), [this] {
                for (std::size_t i = 0; i < m_ends.size(); ++i)
                    if (m_ends[i] + m_fails[i] == 0)
                        return false;
                return true;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    int Ends(int request) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends[request];
    }
    int Fails(int request) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fails[request];
    }
    std::exception_ptr Failure(int request) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures[request];
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_ends;
    std::vector<int> m_fails;
    std::vector<std::exception_ptr> m_failures;
};

bool IsTimeout(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const Ice::TimeoutException&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

enum class Ending
{
    Answered,  // the server answers
    TimedOut,  // the server is silent for the answer timeout, and no other is left
    Closed,    // the link closes while the requests wait
    ClosedAtTimeout, // the link closes as an answer turns out to be a timeout
    SentAfterClose
};

struct Case
{
    const char* name;
    Ending ending;
    bool answered;    // the End handler runs (else the Failed one)
    bool timeoutSeen; // the failure is a timeout
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class ServerLinkTest : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override { m_communicator = Ice::initialize(); }
    void TearDown() override { m_communicator->destroy(); }

    Ice::CommunicatorPtr m_communicator;
};

TEST_P(ServerLinkTest, EveryRequestEndsOnce)
{
    const Case& c = GetParam();
    const int requests = 6;
    PatchServer server;
    server.Add("file.txt", "content\n");
    server.Start();
    // A server that answers nothing: one behind a line that holds every
    // byte for a minute.
    const bool silent = c.ending == Ending::TimedOut || c.ending == Ending::Closed;
    Relay slowLine(server.Port(), 60000, 0);
    IcePatch2::FileServerPrx proxy = IcePatch2::FileServerPrx::uncheckedCast(m_communicator->stringToProxy(
        silent ? "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(slowLine.Port()) : server.Proxy()));
    if (c.ending == Ending::TimedOut)
        proxy = proxy->ice_invocationTimeout(500);
    const std::shared_ptr<ServerLink> link = ServerLink::Create(proxy);
    const std::weak_ptr<ServerLink> weak = link;
    if (c.ending == Ending::SentAfterClose)
        link->Close();

    Tally tally(requests);
    for (int i = 0; i < requests; ++i)
    {
        const Ending ending = c.ending;
        link->Send(
            [](const IcePatch2::FileServerPrx& to, const Ice::CallbackPtr& done) { return to->begin_getChecksum(done); },
            [&tally, i, ending, weak](const IcePatch2::FileServerPrx& from, const Ice::AsyncResultPtr& result) {
                from->end_getChecksum(result);
                if (ending == Ending::ClosedAtTimeout)
                {
                    // The run ends just as this answer turns out to be late.
                    if (const std::shared_ptr<ServerLink> closing = weak.lock())
                        closing->Close();
                    throw Ice::InvocationTimeoutException(__FILE__, __LINE__);
                }
                tally.Ended(i);
            },
            [&tally, i](const std::exception_ptr& failure) { tally.Failed(i, failure); });
    }
    if (c.ending == Ending::SentAfterClose)
    {
        // Failed at once, on the sending thread.
        for (int i = 0; i < requests; ++i)
            EXPECT_EQ(tally.Fails(i), 1) << "request " << i;
    }
    if (c.ending == Ending::Closed)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        link->Close();
    }
    tally.WaitForAll();

    for (int i = 0; i < requests; ++i)
    {
        EXPECT_EQ(tally.Ends(i) + tally.Fails(i), 1) << "request " << i << " ended " << tally.Ends(i) << " + "
                                                     << tally.Fails(i) << " times";
        EXPECT_EQ(tally.Ends(i), c.answered ? 1 : 0) << "request " << i;
        if (!c.answered && tally.Fails(i) == 1)
        {
            EXPECT_EQ(IsTimeout(tally.Failure(i)), c.timeoutSeen) << "request " << i;
        }
    }
    // A close is no failure of the run; a silent server is.
    const bool runFailed = c.ending == Ending::TimedOut;
    EXPECT_EQ(link->FirstFailure() != nullptr, runFailed);
    link->Close();
}

INSTANTIATE_TEST_SUITE_P(Endings, ServerLinkTest,
                         ::testing::Values(Case{"Answered", Ending::Answered, true, false},
                                           Case{"TimedOut", Ending::TimedOut, false, true},
                                           Case{"Closed", Ending::Closed, false, false},
                                           Case{"ClosedAtTimeout", Ending::ClosedAtTimeout, false, false},
                                           Case{"SentAfterClose", Ending::SentAfterClose, false, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace
