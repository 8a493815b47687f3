// The patcher's requests to the stand-in that are not answered yet: the one
// owner of their Ice callbacks, which answers each exactly once.
//
// A request enters (Open) when it is dispatched and leaves when it is
// answered, whoever answers first: its result, a failure of the link, or
// Close, which answers every request still open with a failure. A request
// that arrives after Close is answered with that failure at once. Nothing
// is left for the stand-in's object adapter to wait for when it goes.
//
// An Answer is a request's handle: copies of it may sit in several
// handlers (the link's, the read-ahead's); the first to give or fail
// answers, the others find the request gone and do nothing. Each Answer
// keeps the owner alive, so a handler that runs late on an Ice thread
// never meets a destroyed one.
//
// Threads: any. Open runs on the thread that dispatches the request, the
// answers on Ice's client thread pool, the link's watchdog thread, the
// dispatching thread or the thread that ends the run (Close). m_mutex
// guards m_closed, m_lastId and m_open; no callback of Ice is called while
// it is held.
#ifndef LAUNCHER_PATCH_PATCHERREQUESTS_H
#define LAUNCHER_PATCH_PATCHERREQUESTS_H

#include <Ice/Ice.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

class PatcherRequests : public std::enable_shared_from_this<PatcherRequests>
{
public:
    class Answer
    {
    public:
        template<class T> void Give(const T& value) const
        {
            const Ice::AMD_Object_ice_invokePtr cb = Claim();
            if (!cb)
                return;
            Ice::OutputStream out(m_owner->m_communicator, m_encoding);
            out.startEncapsulation(m_encoding, Ice::DefaultFormat);
            out.write(value);
            out.endEncapsulation();
            cb->ice_response(true, out.finished());
        }
        void GiveBytes(const Ice::Byte* first, const Ice::Byte* last) const;
        void GiveNothing() const;
        // The server's own answer as it is; anything else as a file access
        // failure, not as the failure itself: Ice would send a request that
        // failed locally to the stand-in once more.
        void Fail(const std::exception_ptr& failure) const;

    private:
        friend class PatcherRequests;
        Answer(const std::shared_ptr<PatcherRequests>& owner, std::uint64_t id, const Ice::EncodingVersion& encoding);
        Ice::AMD_Object_ice_invokePtr Claim() const;

        std::shared_ptr<PatcherRequests> m_owner;
        std::uint64_t m_id;
        Ice::EncodingVersion m_encoding;
    };

    explicit PatcherRequests(const Ice::CommunicatorPtr& communicator);
    PatcherRequests(const PatcherRequests&) = delete;
    PatcherRequests& operator=(const PatcherRequests&) = delete;

    // Takes the request in; after Close it is answered with a failure at
    // once, and the Answer does nothing.
    Answer Open(const Ice::AMD_Object_ice_invokePtr& cb, const Ice::EncodingVersion& encoding);

    // Answers every open request with a failure; later ones are refused.
    void Close();

    // The requests not answered yet.
    std::size_t Outstanding() const;

private:
    Ice::AMD_Object_ice_invokePtr Claim(std::uint64_t id);
    static void Refuse(const Ice::AMD_Object_ice_invokePtr& cb);

    const Ice::CommunicatorPtr m_communicator;
    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::uint64_t m_lastId = 0;
    std::map<std::uint64_t, Ice::AMD_Object_ice_invokePtr> m_open;
};

#endif
