#include "patch/PathCheckingFileServer.h"

#include "patch/ServerPath.h"

#include <Ice/Ice.h>

namespace
{
template<class InfoSeq>
void RefuseUnsafePaths(const InfoSeq& files)
{
    for (typename InfoSeq::const_iterator file = files.begin(); file != files.end(); ++file)
    {
        if (!ServerPath::IsSafe(file->path))
        {
            // A declared exception: it reaches the patcher without a dispatch
            // warning on stderr.
            throw IcePatch2::FileSizeRangeException("the patch server sent a path outside the data directory: `" +
                                                    file->path + "'");
        }
    }
}

// Completes one forwarded chunk request when the real server answers.
template<class AmdCallbackPtr, Ice::ByteSeq (IceProxy::IcePatch2::FileServer::*End)(const Ice::AsyncResultPtr&)>
class ChunkForward : public IceUtil::Shared
{
public:
    ChunkForward(const AmdCallbackPtr& callback, const IcePatch2::FileServerPrx& server)
        : m_callback(callback), m_server(server)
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
            m_callback->ice_exception(ex);
        }
    }

private:
    const AmdCallbackPtr m_callback;
    const IcePatch2::FileServerPrx m_server;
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
    const Ice::ObjectPrx stub = m_adapter->addWithUUID(new PathCheckingFileServer(server));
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

IcePatch2::FileInfoSeq PathCheckingFileServer::getFileInfoSeq(Ice::Int partition, const Ice::Current& current) const
{
    IcePatch2::FileInfoSeq files = m_server->getFileInfoSeq(partition, current.ctx);
    RefuseUnsafePaths(files);
    return files;
}

IcePatch2::LargeFileInfoSeq PathCheckingFileServer::getLargeFileInfoSeq(Ice::Int partition,
                                                                        const Ice::Current& current) const
{
    IcePatch2::LargeFileInfoSeq files = m_server->getLargeFileInfoSeq(partition, current.ctx);
    RefuseUnsafePaths(files);
    return files;
}

IcePatch2::ByteSeqSeq PathCheckingFileServer::getChecksumSeq(const Ice::Current& current) const
{
    return m_server->getChecksumSeq(current.ctx);
}

Ice::ByteSeq PathCheckingFileServer::getChecksum(const Ice::Current& current) const
{
    return m_server->getChecksum(current.ctx);
}

void PathCheckingFileServer::getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb,
                                                     const std::string& path, Ice::Int pos, Ice::Int num,
                                                     const Ice::Current& current) const
{
    typedef ChunkForward<IcePatch2::AMD_FileServer_getFileCompressedPtr,
                         &IceProxy::IcePatch2::FileServer::end_getFileCompressed>
        Forward;
    IceUtil::Handle<Forward> forward = new Forward(cb, m_server);
    m_server->begin_getFileCompressed(path, pos, num, current.ctx, Ice::newCallback(forward, &Forward::Completed));
}

void PathCheckingFileServer::getLargeFileCompressed_async(
    const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb, const std::string& path, Ice::Long pos,
    Ice::Int num, const Ice::Current& current) const
{
    typedef ChunkForward<IcePatch2::AMD_FileServer_getLargeFileCompressedPtr,
                         &IceProxy::IcePatch2::FileServer::end_getLargeFileCompressed>
        Forward;
    IceUtil::Handle<Forward> forward = new Forward(cb, m_server);
    m_server->begin_getLargeFileCompressed(path, pos, num, current.ctx,
                                           Ice::newCallback(forward, &Forward::Completed));
}

#pragma GCC diagnostic pop
