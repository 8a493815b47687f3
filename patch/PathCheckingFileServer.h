// A local stand-in for the patch server that the patcher talks to instead of
// the real one. It forwards every request and refuses, with an exception, any
// file list that names a path outside the data directory, so the patcher
// never creates or writes such a path. It keeps the file lists it passed on
// (the version the run works from) and the first failure of the real server
// (the patcher only sees it as a failed local call). A request that the
// server in use leaves unanswered is sent once more to another server of
// the same proxy, when there is one.
#ifndef LAUNCHER_PATCH_PATHCHECKINGFILESERVER_H
#define LAUNCHER_PATCH_PATHCHECKINGFILESERVER_H

#include "patch/ReplicaChoice.h"

#include <IcePatch2/FileServer.h>
#include <IceUtil/Mutex.h>

#include <exception>
#include <map>
#include <stdexcept>

class PathCheckingFileServer : public IcePatch2::FileServer
{
public:
    // What the stand-in records when it refuses a file list.
    class RefusedPath : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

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
        const PathCheckingFileServer& Server() const { return *m_server; }

    private:
        Ice::ObjectAdapterPtr m_adapter;
        IceUtil::Handle<PathCheckingFileServer> m_server;
        IcePatch2::FileServerPrx m_proxy;
    };

    // The partitions whose file lists were passed on, with those lists.
    std::map<int, IcePatch2::LargeFileInfoSeq> FetchedPartitions() const;
    // The first failure of a forwarded request, or null.
    std::exception_ptr FirstFailure() const;
    void RecordFailure(std::exception_ptr failure) const;
    ReplicaChoice& Choice() const { return *m_choice; }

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
    template<class Call> auto Forward(Call call) const -> decltype(call(IcePatch2::FileServerPrx()));

    const ReplicaChoicePtr m_choice;
    mutable IceUtil::Mutex m_mutex;
    mutable std::map<int, IcePatch2::LargeFileInfoSeq> m_fetched;
    mutable std::exception_ptr m_failure;
};

#endif
