/*
 * Stands in for the real file server inside this process, forwarding the patcher's requests. Lists
 * and checksums go through Forward, which blocks, and file chunks through ChunkForward, which is
 * asynchronous; both resend a timed-out request at most once, to another replica. File lists are
 * checked for paths outside the data directory before they are stored or handed on. The patcher
 * may get only a substitute exception, so the first recorded failure is kept for PatchRun, under
 * the same mutex as the fetched lists. A Binding publishes the servant and must outlive the use of
 * its proxy.
 */
#include "patch/PathCheckingFileServer.h"

#include "patch/ServerPath.h"

#include <Ice/Ice.h>

#include <functional>

namespace
{
// One bad path refuses the whole list. It locks the owner's mutex through RecordFailure, so
// callers must not hold that mutex.
template<class InfoSeq>
void RefuseUnsafePaths(const InfoSeq& files, const PathCheckingFileServer& owner)
{
    for (typename InfoSeq::const_iterator file = files.begin(); file != files.end(); ++file)
    {
        if (!ServerPath::IsSafe(file->path))
        {
            const std::string reason = "the patch server sent a path outside the data directory: `" + file->path + "'";
            // Recorded before the throw because the patcher sees only the substitute exception,
            // while PatchRun needs the RefusedPath type to classify the failure.
            owner.RecordFailure(std::make_exception_ptr(PathCheckingFileServer::RefusedPath(reason)));
            // A declared exception: it reaches the patcher without a dispatch
            // warning on stderr.
            throw IcePatch2::FileSizeRangeException(reason);
        }
    }
}

// Brings an entry of the small-file API into the large form, so that m_fetched has one element
// type whichever API the patcher used.
IcePatch2::LargeFileInfo Large(const IcePatch2::FileInfo& info)
{
    IcePatch2::LargeFileInfo large;
    large.path = info.path;
    large.checksum = info.checksum;
    large.size = info.size;
    large.executable = info.executable;
    return large;
}

// What the patcher is told when a forwarded request fails for good. Not the
// failure itself: Ice would send a request that failed locally to the
// stand-in once more, and the stand-in to the server that just failed. The
// stand-in keeps the real failure (FirstFailure).
IcePatch2::FileAccessException Final(const std::exception& failure)
{
    return IcePatch2::FileAccessException(failure.what());
}

// Sends one chunk request to the real server and completes it when the
// server answers; a request left unanswered is sent once more elsewhere.
template<class AmdCallbackPtr>
class ChunkForward : public IceUtil::Shared
{
public:
    // Starts the request on whichever server it is given, which is what lets the same request be
    // sent a second time.
    typedef std::function<Ice::AsyncResultPtr(const IcePatch2::FileServerPrx&, const Ice::CallbackPtr&)> Begin;
    typedef Ice::ByteSeq (IceProxy::IcePatch2::FileServer::*End)(const Ice::AsyncResultPtr&);

    ChunkForward(const AmdCallbackPtr& callback, const Begin& begin, End end, const PathCheckingFileServer& owner)
        : m_callback(callback), m_begin(begin), m_end(end), m_owner(owner)
    {
    }

    void Send(const IcePatch2::FileServerPrx& server)
    {
        try
        {
            // The callback holds a handle to this object, which keeps it alive until the answer
            // arrives.
            m_begin(server, Ice::newCallback(IceUtil::Handle<ChunkForward>(this), &ChunkForward::Completed,
                                             &ChunkForward::Sent));
        }
        catch (const std::exception&)
        {
            Fail(std::current_exception());
        }
    }

    // A request that timed out no longer says which connection it was on;
    // once sent, it is on the proxy's.
    void Sent(const Ice::AsyncResultPtr& result)
    {
        const Ice::ConnectionPtr connection = result->getProxy()->ice_getCachedConnection();
        // Sent and Completed may run on different threads. The lock is taken after the connection
        // lookup and covers only the assignment.
        IceUtil::Mutex::Lock lock(m_mutex);
        m_connection = connection;
    }

    void Completed(const Ice::AsyncResultPtr& result)
    {
        try
        {
            const IcePatch2::FileServerPrx server = IcePatch2::FileServerPrx::uncheckedCast(result->getProxy());
            const Ice::ByteSeq bytes = ((*server).*m_end)(result);
            // An empty answer becomes a pair of null pointers; otherwise the pair points into
            // bytes, which must live until ice_response returns.
            const Ice::Byte* first = bytes.empty() ? nullptr : bytes.data();
            m_callback->ice_response(std::make_pair(first, first + bytes.size()));
        }
        catch (const Ice::TimeoutException&)
        {
            // The first timeout sets m_resent and tries another replica; a second one ends the
            // request here.
            if (m_resent)
            {
                Fail(std::current_exception());
                return;
            }
            m_resent = true;
            // The lambda below may run after this handler has ended, so the exception and a handle
            // to this object are captured for it.
            const std::exception_ptr failure = std::current_exception();
            IceUtil::Handle<ChunkForward> self(this);
            Ice::ConnectionPtr silent;
            {
                // Only the copy is made under the lock. If it were still held during MoveAway, a
                // resend that reached Sent on this thread would block on the same mutex.
                IceUtil::Mutex::Lock lock(m_mutex);
                silent = m_connection;
            }
            // A null server means there is no replica to turn to, and the patcher then gets the
            // original timeout.
            m_owner.Choice().MoveAway(silent, [self, failure](const IcePatch2::FileServerPrx& other) {
                if (other)
                    self->Send(other);
                else
                    self->Fail(failure);
            });
        }
        catch (const std::exception&)
        {
            Fail(std::current_exception());
        }
    }

private:
    // Rethrows the stored exception to recover its type. UserException must be caught first, since
    // it is also a std::exception and would otherwise lose its type in Final.
    void Fail(const std::exception_ptr& failure)
    {
        m_owner.RecordFailure(failure);
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const Ice::UserException& ex)
        {
            m_callback->ice_exception(ex);
        }
        catch (const std::exception& ex)
        {
            m_callback->ice_exception(Final(ex));
        }
    }

    const AmdCallbackPtr m_callback;
    const Begin m_begin;
    const End m_end;
    const PathCheckingFileServer& m_owner; // the servant lives as long as its adapter
    bool m_resent = false;
    IceUtil::Mutex m_mutex;
    Ice::ConnectionPtr m_connection;
};
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations" // the small-file API, for older servers

PathCheckingFileServer::PathCheckingFileServer(const IcePatch2::FileServerPrx& server)
    : m_choice(new ReplicaChoice(server))
{
}

PathCheckingFileServer::Binding::Binding(const IcePatch2::FileServerPrx& server)
{
    // No endpoints: the stand-in is reachable from this process only.
    m_adapter = server->ice_getCommunicator()->createObjectAdapter("");
    m_server = new PathCheckingFileServer(server);
    const Ice::ObjectPrx stub = m_adapter->addWithUUID(m_server);
    // With no endpoints there is nothing to connect to, so calls have to take the collocated
    // route.
    m_proxy = IcePatch2::FileServerPrx::uncheckedCast(stub->ice_collocationOptimized(true));
    // A new adapter holds its requests until it is activated, so this comes after the servant is
    // registered.
    m_adapter->activate();
}

PathCheckingFileServer::Binding::~Binding()
{
    // Comes before destroy(), which waits for requests still running in the adapter.
    m_server->Choice().DropSilent();
    try
    {
        m_adapter->destroy();
    }
    catch (const Ice::Exception&)
    {
        // The communicator is already gone; so is the adapter.
    }
}

std::map<int, IcePatch2::LargeFileInfoSeq> PathCheckingFileServer::FetchedPartitions() const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    return m_fetched;
}

// Null when nothing was recorded; PatchRun then falls back on the exception it caught itself.
std::exception_ptr PathCheckingFileServer::FirstFailure() const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    return m_failure;
}

void PathCheckingFileServer::RecordFailure(std::exception_ptr failure) const
{
    // Later failures are dropped, as they may only follow from the first.
    IceUtil::Mutex::Lock lock(m_mutex);
    if (!m_failure)
        m_failure = failure;
}

template<class Call>
auto PathCheckingFileServer::Forward(Call call) const -> decltype(call(IcePatch2::FileServerPrx()))
{
    IcePatch2::FileServerPrx server = m_choice->Current();
    // Two rounds at most: resent is false in the first and true in the second, where a further
    // timeout is final.
    for (bool resent = false;; resent = true)
    {
        // A request that timed out no longer says which connection it was on.
        Ice::ConnectionPtr connection;
        try
        {
            // Fetched before the call so that a timeout can name the connection to leave. If
            // connecting itself times out, connection stays null.
            connection = server->ice_getConnection();
            return call(server);
        }
        catch (const Ice::UserException&)
        {
            throw; // the server's own answer, passed on as it is
        }
        catch (const Ice::TimeoutException& ex)
        {
            // The patcher's thread, not one of Ice's: waiting for a lookup is safe.
            const IcePatch2::FileServerPrx other = resent ? nullptr : m_choice->MoveAway(connection);
            // Null either because this was already the second attempt or because no other replica
            // was found.
            if (!other)
            {
                RecordFailure(std::current_exception());
                throw Final(ex);
            }
            server = other;
        }
        catch (const std::exception& ex)
        {
            RecordFailure(std::current_exception());
            throw Final(ex);
        }
    }
}

IcePatch2::FileInfoSeq PathCheckingFileServer::getFileInfoSeq(Ice::Int partition, const Ice::Current& current) const
{
    IcePatch2::FileInfoSeq files = Forward([&](const IcePatch2::FileServerPrx& server) { return server->getFileInfoSeq(partition, current.ctx); });
    RefuseUnsafePaths(files, *this);
    IcePatch2::LargeFileInfoSeq large;
    for (const IcePatch2::FileInfo& info : files)
        large.push_back(Large(info));
    // Locked only now: Forward may wait on the network, and both it and RefuseUnsafePaths may call
    // RecordFailure, which takes this same mutex.
    IceUtil::Mutex::Lock lock(m_mutex);
    m_fetched[partition] = large;
    return files;
}

IcePatch2::LargeFileInfoSeq PathCheckingFileServer::getLargeFileInfoSeq(Ice::Int partition,
                                                                        const Ice::Current& current) const
{
    IcePatch2::LargeFileInfoSeq files =
        Forward([&](const IcePatch2::FileServerPrx& server) {
            return server->getLargeFileInfoSeq(partition, current.ctx);
        });
    RefuseUnsafePaths(files, *this);
    IceUtil::Mutex::Lock lock(m_mutex);
    // Keyed by partition, so fetching a partition again replaces its earlier list instead of
    // adding to it.
    m_fetched[partition] = files;
    return files;
}

IcePatch2::ByteSeqSeq PathCheckingFileServer::getChecksumSeq(const Ice::Current& current) const
{
    return Forward([&](const IcePatch2::FileServerPrx& server) { return server->getChecksumSeq(current.ctx); });
}

Ice::ByteSeq PathCheckingFileServer::getChecksum(const Ice::Current& current) const
{
    return Forward([&](const IcePatch2::FileServerPrx& server) { return server->getChecksum(current.ctx); });
}

void PathCheckingFileServer::getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb,
                                                     const std::string& path, Ice::Int pos, Ice::Int num,
                                                     const Ice::Current& current) const
{
    typedef ChunkForward<IcePatch2::AMD_FileServer_getFileCompressedPtr> Chunk;
    // Copied, like the path in the lambda, because the answer or a resend can come after this
    // method has returned and its references are gone.
    const Ice::Context context = current.ctx;
    const Chunk::Begin begin = [path, pos, num, context](const IcePatch2::FileServerPrx& server,
                                                         const Ice::CallbackPtr& done) {
        return server->begin_getFileCompressed(path, pos, num, context, done);
    };
    IceUtil::Handle<Chunk> forward = new Chunk(cb, begin, &IceProxy::IcePatch2::FileServer::end_getFileCompressed, *this);
    // Returns without waiting for the answer; cb is completed later by Completed or Fail.
    forward->Send(m_choice->Current());
}

void PathCheckingFileServer::getLargeFileCompressed_async(
    const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb, const std::string& path, Ice::Long pos,
    Ice::Int num, const Ice::Current& current) const
{
    // Same course as the small-file call, but pos is 64 bits wide, so offsets past 2147483647 can
    // be requested.
    typedef ChunkForward<IcePatch2::AMD_FileServer_getLargeFileCompressedPtr> Chunk;
    const Ice::Context context = current.ctx;
    const Chunk::Begin begin = [path, pos, num, context](const IcePatch2::FileServerPrx& server,
                                                         const Ice::CallbackPtr& done) {
        return server->begin_getLargeFileCompressed(path, pos, num, context, done);
    };
    IceUtil::Handle<Chunk> forward =
        new Chunk(cb, begin, &IceProxy::IcePatch2::FileServer::end_getLargeFileCompressed, *this);
    forward->Send(m_choice->Current());
}

#pragma GCC diagnostic pop
