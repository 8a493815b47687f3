// The patch server as the patcher sees it: a stand-in in this process that
// the patcher talks to instead of the real server. It
// - refuses, with an exception, any file list that names a path outside
//   the data directory, so the patcher never creates or writes such a
//   path, and keeps the lists it passed on (the version the run works from)
//   until the run takes them;
// - asks for the file lists of every partition that differs at once
//   (FileListPrefetch) and for the file data ahead of the patcher
//   (ReadAhead) once the run has said what the patcher downloads (Plan),
//   so that a long line stays busy from the first request;
// - sends every request to the real server through a ServerLink, which
//   leaves a server that went silent for another of the same proxy, and
//   keeps the real server's first failure (the patcher only sees it as a
//   failed local call).
//
// Every request of the patcher is answered exactly once, by its result or
// a failure, through PatcherRequests; Close answers whatever is still
// waiting, so the adapter's destroy() never waits for an answer that
// cannot come. The handlers that answer later, on Ice's threads, hold the
// stand-in (a reference) or the parts they use, never a bare pointer.
//
// Threads: the patcher's requests are dispatched on the patcher's own
// thread when it waits for them (ice_isA, getChecksum, getChecksumSeq) and
// on the stand-in adapter's dispatch thread when it does not (file lists,
// file data). No dispatch waits: each request is answered when the bytes
// are in, mostly on Ice's client thread pool (see ServerLink). The other
// methods are for the thread that runs the patcher; Close for the one that
// ends the run. m_mutex guards m_fetched.
#ifndef LAUNCHER_PATCH_FILESERVERSTANDIN_H
#define LAUNCHER_PATCH_FILESERVERSTANDIN_H

#include <Ice/Ice.h>
#include <IcePatch2/FileServer.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <vector>

#include "patch/server/PatcherRequests.h"

class FileFetch;
class FileListPrefetch;
class ReadAhead;
class ServerLink;
class UnpackCounter;

class FileServerStandIn : public Ice::BlobjectArrayAsync
{
public:
    // What the stand-in records when it refuses a file list.
    class RefusedPath : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // A proxy on a stand-in for `server`, served by a collocated object
    // adapter of the server's communicator, for a run on `dataDir`; the
    // adapter lives until the returned guard is destroyed.
    class Binding
    {
    public:
        Binding(const IcePatch2::FileServerPrx& server, const std::string& dataDir);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

        const IcePatch2::FileServerPrx& Proxy() const { return m_proxy; }
        FileServerStandIn& Server() const { return *m_server; }

    private:
        Ice::ObjectAdapterPtr m_adapter;
        IceUtil::Handle<FileServerStandIn> m_server;
        IcePatch2::FileServerPrx m_proxy;
    };

    FileServerStandIn(const IcePatch2::FileServerPrx& server, const std::string& dataDir);

    // Moves the file lists passed on since the last call into `into`, by
    // partition (a list replaces the partition's there): the run keeps them,
    // not a copy, as there may be hundreds of thousands of files.
    void TakeFetchedPartitions(std::map<int, IcePatch2::LargeFileInfoSeq>& into);
    // The files the patcher may download, in its order: what they unpack
    // to is counted as they pass (see UnpackCounter: `limits` by path,
    // `budget` for them all). Of them, those it is going to download
    // (`ahead`, in the same order): the read-ahead asks for their bytes from
    // the patcher's first request for file data on. Before patch(); only the
    // first plan counts.
    void Plan(const std::vector<const IcePatch2::LargeFileInfo*>& downloads,
              const std::vector<const IcePatch2::LargeFileInfo*>& ahead, std::map<std::string, std::uint64_t> limits,
              std::uint64_t budget);
    // The library has written the planned file `path`, `size` bytes, and
    // it is what the list says: it counts as it is (see UnpackCounter). Any
    // thread.
    void Written(const std::string& path, std::uint64_t size);

    // The read-ahead starts on the plan now, not at the patcher's first
    // request: the run builds files from their deltas first. After Plan.
    void ReadAheadNow();

    // A fetch of the compressed bytes of `path` (`size` of them) for the run
    // itself, through the same link (see FileFetch). From the run's thread.
    std::unique_ptr<FileFetch> Fetch(const std::string& path, Ice::Long size) const;

    // The first failure of a request to the real server, or of a list it
    // sent; null when none.
    std::exception_ptr FirstFailure() const;
    // Why no other server could be found when one went silent, or "".
    std::string LookupFailure() const;

    // Answers every request still waiting with a failure and sends no more.
    void Close();
    // Close, with `failure` as the run's first (unless one came before).
    // From any thread.
    void Expire(const std::exception_ptr& failure);

    void ice_invoke_async(const Ice::AMD_Object_ice_invokePtr& cb,
                          const std::pair<const Ice::Byte*, const Ice::Byte*>& inEncaps,
                          const Ice::Current& current) override;

    // The patcher's requests not answered yet.
    std::size_t Outstanding() const { return m_requests->Outstanding(); }

private:
    typedef PatcherRequests::Answer Answer;

    void Dispatch(const Answer& answer, const std::pair<const Ice::Byte*, const Ice::Byte*>& inEncaps,
                  const Ice::Current& current);
    void GetFileData(const Answer& answer, const std::string& path, Ice::Long pos, Ice::Int num);
    void GetFileList(const Answer& answer, Ice::Int partition);
    // Throws when `files` names a path outside the data directory, which it
    // records as the link's failure.
    static void Check(ServerLink& link, const IcePatch2::LargeFileInfoSeq& files);
    void Record(Ice::Int partition, const IcePatch2::LargeFileInfoSeq& files);

    const Ice::CommunicatorPtr m_communicator;
    const std::shared_ptr<PatcherRequests> m_requests;
    const std::shared_ptr<ServerLink> m_link;
    std::shared_ptr<ReadAhead> m_readAhead;
    std::shared_ptr<UnpackCounter> m_unpack;
    std::shared_ptr<FileListPrefetch> m_lists;
    mutable std::mutex m_mutex;
    std::map<int, IcePatch2::LargeFileInfoSeq> m_fetched;
};

#endif
