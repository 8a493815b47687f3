/*
 * Leaves a silent server by remembering its address and filtering the known endpoints against all
 * such addresses. MoveAway records the address, answers with the current proxy if an earlier call
 * has already moved it, and otherwise gathers candidates, through Lookup when there is a locator
 * and a group, or from the original proxy's own endpoints. Candidates from either source go
 * through Found, which filters them, replaces m_current and calls `then`. m_mutex is not held
 * while `then` runs, since IceUtil::Mutex is not recursive.
 */
#include "patch/server/ReplicaChoice.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <memory>

namespace
{
// Where an endpoint leads, whatever its timeout or other options say.
std::string Address(const Ice::EndpointPtr& endpoint)
{
    // A secured or wrapped transport keeps its IP part in an inner info, so the walk goes inwards
    // until it meets one. An ssl and a tcp endpoint on host h, port 4000, both give "h:4000" and
    // count as one server.
    for (Ice::EndpointInfoPtr info = endpoint->getInfo(); info; info = info->underlying)
    {
        if (const Ice::IPEndpointInfoPtr ip = Ice::IPEndpointInfoPtr::dynamicCast(info))
            return ip->host + ":" + std::to_string(ip->port);
    }
    return endpoint->toString();
}
} // namespace

// Asks the locator for the group's replicas. A group may name one replica
// per answer (IceGrid's default), the silent one among them: ask again a few
// times before giving up.
class ReplicaChoice::Lookup : public IceUtil::Shared
{
public:
    Lookup(const ReplicaChoicePtr& owner, const Ice::LocatorPrx& locator, const std::string& group, const Then& then)
        : m_owner(owner), m_locator(locator), m_group(group), m_then(then)
    {
    }

    void Send()
    {
        // The callback holds a handle to this object, which keeps it alive until the answer comes.
        m_locator->begin_findAdapterById(m_group, Ice::newCallback(IceUtil::Handle<Lookup>(this), &Lookup::Completed));
    }

    void Completed(const Ice::AsyncResultPtr& result)
    {
        Ice::EndpointSeq endpoints;
        std::string failure;
        try
        {
            const Ice::ObjectPrx found = m_locator->end_findAdapterById(result);
            if (found)
                endpoints = found->ice_getEndpoints();
            // Only an answer that names servers, all of them avoided, leads to another ask; an
            // empty one goes on to Found. The counter starts at 8 and drops with each such answer,
            // so there are at most 8 asks.
            if (m_owner->Answering(endpoints).empty() && !endpoints.empty() && --m_asksLeft > 0)
            {
                Send();
                return;
            }
        }
        catch (const Ice::Exception& ex)
        {
            // The registry is unreachable as well: no other server is known.
            failure = ex.ice_id();
        }
        catch (const std::exception& ex)
        {
            failure = ex.what();
        }
        {
            // Stored before Found runs, so a `then` that gets null can already read the reason. A
            // look-up that succeeds stores "" over an older failure.
            IceUtil::Mutex::Lock lock(m_owner->m_mutex);
            m_owner->m_lookupFailure = failure;
        }
        m_owner->Found(endpoints, m_then);
    }

private:
    const ReplicaChoicePtr m_owner;
    const Ice::LocatorPrx m_locator;
    const std::string m_group;
    const Then m_then;
    int m_asksLeft = 8;
};

ReplicaChoice::ReplicaChoice(const IcePatch2::FileServerPrx& server) : m_initial(server), m_current(server) {}

IcePatch2::FileServerPrx ReplicaChoice::Current() const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    return m_current;
}

void ReplicaChoice::MoveAway(const Ice::ConnectionPtr& silent, const Then& then)
{
    if (!silent)
    {
        then(nullptr);
        return;
    }
    IcePatch2::FileServerPrx current;
    {
        IceUtil::Mutex::Lock lock(m_mutex);
        m_avoided.insert(Address(silent->getEndpoint()));
        if (std::find(m_silent.begin(), m_silent.end(), silent) == m_silent.end())
            m_silent.push_back(silent);
        // Requests sent before an earlier move fail later; the move stands.
        const Ice::EndpointSeq endpoints = m_current->ice_getEndpoints();
        // With servers a and b, the first report on a finds m_current naming a and looks further.
        // Once m_current names b alone, a late report on a is answered with b at once. An indirect
        // proxy has no endpoints, so it never counts as moved.
        const bool clear = std::none_of(endpoints.begin(), endpoints.end(), [this](const Ice::EndpointPtr& e) {
            return m_avoided.count(Address(e)) != 0;
        });
        if (!endpoints.empty() && clear)
            current = m_current;
    }
    if (current)
    {
        then(current);
        return;
    }

    // m_initial still has the adapter id; m_current loses it on becoming a direct proxy.
    const Ice::LocatorPrx locator = m_initial->ice_getLocator();
    const std::string group = m_initial->ice_getAdapterId();
    if (locator && !group.empty())
    {
        try
        {
            IceUtil::Handle<Lookup> lookup = new Lookup(this, locator, group, then);
            lookup->Send();
        }
        catch (const std::exception&)
        {
            then(nullptr); // the communicator is going away
        }
        return;
    }
    Found(m_initial->ice_getEndpoints(), then);
}

void ReplicaChoice::Found(const Ice::EndpointSeq& endpoints, const Then& then)
{
    IcePatch2::FileServerPrx next;
    {
        IceUtil::Mutex::Lock lock(m_mutex);
        const Ice::EndpointSeq answering = AnsweringLocked(endpoints);
        if (!answering.empty())
        {
            // A direct proxy: a fresh lookup could lead back to the silent one.
            m_current = m_initial->ice_endpoints(answering);
            next = m_current;
        }
    }
    then(next);
}

Ice::EndpointSeq ReplicaChoice::Answering(const Ice::EndpointSeq& endpoints) const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    return AnsweringLocked(endpoints);
}

Ice::EndpointSeq ReplicaChoice::AnsweringLocked(const Ice::EndpointSeq& endpoints) const
{
    Ice::EndpointSeq answering;
    for (const Ice::EndpointPtr& endpoint : endpoints)
        if (!m_avoided.count(Address(endpoint)))
            answering.push_back(endpoint);
    return answering;
}

std::string ReplicaChoice::LookupFailure() const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    return m_lookupFailure;
}

void ReplicaChoice::DropSilent()
{
    std::vector<Ice::ConnectionPtr> silent;
    {
        IceUtil::Mutex::Lock lock(m_mutex);
        // Swapped out so that the closes run without m_mutex and a second call finds nothing.
        // m_avoided stays as it is.
        silent.swap(m_silent);
    }
    for (const Ice::ConnectionPtr& connection : silent)
    {
        try
        {
            connection->close(Ice::ConnectionCloseForcefully);
        }
        catch (const std::exception&)
        {
            // Already closed.
        }
    }
}
