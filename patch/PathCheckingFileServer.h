// A local stand-in for the patch server that the patcher talks to instead of
// the real one. It forwards every request and refuses, with an exception, any
// file list that names a path outside the data directory, so the patcher
// never creates or writes such a path.
#ifndef LAUNCHER_PATCH_PATHCHECKINGFILESERVER_H
#define LAUNCHER_PATCH_PATHCHECKINGFILESERVER_H

#include <IcePatch2/FileServer.h>

class PathCheckingFileServer : public IcePatch2::FileServer
{
public:
    explicit PathCheckingFileServer(const IcePatch2::FileServerPrx& server);

    // A proxy on a checking stand-in for `server`, served by a collocated
    // object adapter of the server's communicator; the adapter lives until
    // the returned guard is destroyed.
    class Binding
    {
    public:
        explicit Binding(const IcePatch2::FileServerPrx& server);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

        const IcePatch2::FileServerPrx& Proxy() const { return m_proxy; }

    private:
        Ice::ObjectAdapterPtr m_adapter;
        IcePatch2::FileServerPrx m_proxy;
    };

    IcePatch2::FileInfoSeq getFileInfoSeq(Ice::Int partition, const Ice::Current& current) const override;
    IcePatch2::LargeFileInfoSeq getLargeFileInfoSeq(Ice::Int partition, const Ice::Current& current) const override;
    IcePatch2::ByteSeqSeq getChecksumSeq(const Ice::Current& current) const override;
    Ice::ByteSeq getChecksum(const Ice::Current& current) const override;
    void getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb,
                                 const std::string& path, Ice::Int pos, Ice::Int num,
                                 const Ice::Current& current) const override;
    void getLargeFileCompressed_async(const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb,
                                      const std::string& path, Ice::Long pos, Ice::Int num,
                                      const Ice::Current& current) const override;

private:
    const IcePatch2::FileServerPrx m_server;
};

#endif
