#include "patch/PathCheckingFileServer.h"

#include "patch/ServerPath.h"

#include <Ice/Ice.h>

namespace
{
template<class InfoSeq>
void RefuseUnsafePaths(const InfoSeq& files, const PathCheckingFileServer& owner)
{
    for (typename InfoSeq::const_iterator file = files.begin(); file != files.end(); ++file)
    {
        if (!ServerPath::IsSafe(file->path))
        {
            const std::string reason = "the patch server sent a path outside the data directory: `" + file->path + "'";
            owner.RecordFailure(std::make_exception_ptr(PathCheckingFileServer::RefusedPath(reason)));
            // A declared exception: it reaches the patcher without a dispatch
            // warning on stderr.
            throw IcePatch2::FileSizeRangeException(reason);
        }
    }
}

IcePatch2::LargeFileInfo Large(const IcePatch2::FileInfo& info)
{
    IcePatch2::LargeFileInfo large;
    large.path = info.path;
    large.checksum = info.checksum;
    large.size = info.size;
    large.executable = info.executable;
    return large;
}

// Completes one forwarded chunk request when the real server answers.
template<class AmdCallbackPtr, Ice::ByteSeq (IceProxy::IcePatch2::FileServer::*End)(const Ice::AsyncResultPtr&)>
class ChunkForward : public IceUtil::Shared
{
public:
    ChunkForward(const AmdCallbackPtr& callback, const IcePatch2::FileServerPrx& server,
                 const PathCheckingFileServer& owner)
        : m_callback(callback), m_server(server), m_owner(owner)
    {
    }

    void Completed(const Ice::AsyncResultPtr& result)
    {
        try
        {
            const Ice::ByteSeq bytes = ((*m_server).*End)(result);
            const Ice::Byte* first = bytes.empty() ? nullptr : bytes.data();
            m_callback->ice_response(std::make_pair(first, first + bytes.size()));
        }
        catch (const std::exception& ex)
        {
            m_owner.RecordFailure(std::current_exception());
            m_callback->ice_exception(ex);
        }
    }

private:
    const AmdCallbackPtr m_callback;
    const IcePatch2::FileServerPrx m_server;
    const PathCheckingFileServer& m_owner; // the servant lives as long as its adapter
};
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations" // the small-file API, for older servers

PathCheckingFileServer::PathCheckingFileServer(const IcePatch2::FileServerPrx& server)
    : m_server(server)
{
}

PathCheckingFileServer::Binding::Binding(const IcePatch2::FileServerPrx& server)
{
    // No endpoints: the stand-in is reachable from this process only.
    m_adapter = server->ice_getCommunicator()->createObjectAdapter("");
    m_server = new PathCheckingFileServer(server);
    const Ice::ObjectPrx stub = m_adapter->addWithUUID(m_server);
    m_proxy = IcePatch2::FileServerPrx::uncheckedCast(stub->ice_collocationOptimized(true));
    m_adapter->activate();
}

PathCheckingFileServer::Binding::~Binding()
{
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

std::exception_ptr PathCheckingFileServer::FirstFailure() const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    return m_failure;
}

void PathCheckingFileServer::RecordFailure(std::exception_ptr failure) const
{
    IceUtil::Mutex::Lock lock(m_mutex);
    if (!m_failure)
        m_failure = failure;
}

template<class Call>
auto PathCheckingFileServer::Forward(Call call) const -> decltype(call())
{
    try
    {
        return call();
    }
    catch (const Ice::UserException&)
    {
        throw; // the server's own answer, passed on as it is
    }
    catch (const std::exception&)
    {
        RecordFailure(std::current_exception());
        throw;
    }
}

IcePatch2::FileInfoSeq PathCheckingFileServer::getFileInfoSeq(Ice::Int partition, const Ice::Current& current) const
{
    IcePatch2::FileInfoSeq files = Forward([&] { return m_server->getFileInfoSeq(partition, current.ctx); });
    RefuseUnsafePaths(files, *this);
    IcePatch2::LargeFileInfoSeq large;
    for (const IcePatch2::FileInfo& info : files)
        large.push_back(Large(info));
    IceUtil::Mutex::Lock lock(m_mutex);
    m_fetched[partition] = large;
    return files;
}

IcePatch2::LargeFileInfoSeq PathCheckingFileServer::getLargeFileInfoSeq(Ice::Int partition,
                                                                        const Ice::Current& current) const
{
    IcePatch2::LargeFileInfoSeq files =
        Forward([&] { return m_server->getLargeFileInfoSeq(partition, current.ctx); });
    RefuseUnsafePaths(files, *this);
    IceUtil::Mutex::Lock lock(m_mutex);
    m_fetched[partition] = files;
    return files;
}

IcePatch2::ByteSeqSeq PathCheckingFileServer::getChecksumSeq(const Ice::Current& current) const
{
    return Forward([&] { return m_server->getChecksumSeq(current.ctx); });
}

Ice::ByteSeq PathCheckingFileServer::getChecksum(const Ice::Current& current) const
{
    return Forward([&] { return m_server->getChecksum(current.ctx); });
}

void PathCheckingFileServer::getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb,
                                                     const std::string& path, Ice::Int pos, Ice::Int num,
                                                     const Ice::Current& current) const
{
    typedef ChunkForward<IcePatch2::AMD_FileServer_getFileCompressedPtr,
                         &IceProxy::IcePatch2::FileServer::end_getFileCompressed>
        Chunk;
    IceUtil::Handle<Chunk> forward = new Chunk(cb, m_server, *this);
    m_server->begin_getFileCompressed(path, pos, num, current.ctx, Ice::newCallback(forward, &Chunk::Completed));
}

void PathCheckingFileServer::getLargeFileCompressed_async(
    const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb, const std::string& path, Ice::Long pos,
    Ice::Int num, const Ice::Current& current) const
{
    typedef ChunkForward<IcePatch2::AMD_FileServer_getLargeFileCompressedPtr,
                         &IceProxy::IcePatch2::FileServer::end_getLargeFileCompressed>
        Chunk;
    IceUtil::Handle<Chunk> forward = new Chunk(cb, m_server, *this);
    m_server->begin_getLargeFileCompressed(path, pos, num, current.ctx,
                                           Ice::newCallback(forward, &Chunk::Completed));
}

#pragma GCC diagnostic pop
