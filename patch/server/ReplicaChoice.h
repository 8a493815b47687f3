// The patch server the launcher's requests go to. One proxy may stand for
// several servers (the endpoints of a direct proxy, or a replica group
// behind a locator); when the one in use stops answering, the requests move
// to the others, so that one hung replica does not end a download that
// another can serve.
//
// Threads: any; `then` runs on the calling thread or on Ice's client
// thread pool. m_mutex guards m_current, m_avoided, m_silent and
// m_lookupFailure.
#ifndef LAUNCHER_PATCH_REPLICACHOICE_H
#define LAUNCHER_PATCH_REPLICACHOICE_H

#include <IcePatch2/FileServer.h>
#include <IceUtil/Mutex.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

class ReplicaChoice : public IceUtil::Shared
{
public:
    typedef std::function<void(const IcePatch2::FileServerPrx&)> Then;

    explicit ReplicaChoice(const IcePatch2::FileServerPrx& server);

    // The proxy to send the next request on.
    IcePatch2::FileServerPrx Current() const;

    // Leaves the server at the other end of `silent` for the rest of the run
    // and calls `then` with a proxy on the servers still known to answer, or
    // with null when there is none (or `silent` is null). Never blocks: a
    // lookup through the locator is asynchronous, and `then` may run on one
    // of Ice's threads.
    void MoveAway(const Ice::ConnectionPtr& silent, const Then& then);

    // Closes the connections to the servers that stopped answering at once:
    // a polite close would wait for them.
    void DropSilent();

    // Why the last look-up of the other servers failed (the registry did
    // not answer, say), or "": a failure to name when no other server took
    // over.
    std::string LookupFailure() const;

private:
    class Lookup;
    friend class Lookup;

    // Moves to the found servers that still answer.
    void Found(const Ice::EndpointSeq& endpoints, const Then& then);
    // The endpoints that do not lead to a silent server.
    Ice::EndpointSeq Answering(const Ice::EndpointSeq& endpoints) const;
    Ice::EndpointSeq AnsweringLocked(const Ice::EndpointSeq& endpoints) const;

    const IcePatch2::FileServerPrx m_initial;
    mutable IceUtil::Mutex m_mutex;
    IcePatch2::FileServerPrx m_current;
    std::set<std::string> m_avoided;
    std::vector<Ice::ConnectionPtr> m_silent;
    std::string m_lookupFailure;
};

typedef IceUtil::Handle<ReplicaChoice> ReplicaChoicePtr;

#endif
