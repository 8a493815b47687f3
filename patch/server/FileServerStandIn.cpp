/*
 * Receives the patcher's requests as raw Ice messages, decodes them by operation name and answers
 * them from what was fetched ahead, from the real server or, for Ice's own type and ping queries,
 * on the spot. Binding puts the object on an adapter and hands out the proxy; ice_invoke_async
 * opens an Answer, which Dispatch and the handlers carry along until the result is in. File lists
 * pass Check before Record keeps them for the run. The read-ahead, the prefetch and the direct
 * requests share one ServerLink, which also holds the first failure. Close ends them all and must
 * come before the adapter is destroyed.
 */
#include "patch/server/FileServerStandIn.h"

#include "patch/server/FileFetch.h"
#include "patch/server/FileListPrefetch.h"
#include "patch/server/PatcherRequests.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/server/ReadAhead.h"
#include "patch/server/ServerLink.h"
#include "patch/server/UnpackCounter.h"
#include "patch/filelist/ServerPath.h"

#include <algorithm>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations" // the small-file API, for older servers

namespace
{
typedef PatcherRequests::Answer Answer;

// Lets the lists of the small-file API go through the same Check and Record as the large ones. The
// size there has 32 bits, so it fits the 64-bit field here.
IcePatch2::LargeFileInfo Large(const IcePatch2::FileInfo& info)
{
    IcePatch2::LargeFileInfo large;
    large.path = info.path;
    large.checksum = info.checksum;
    large.size = info.size;
    large.executable = info.executable;
    return large;
}

// The most file data one answer may carry: what this client accepts in one
// message, less room for the message's header, and at most 1 MiB.
Ice::Long LargestPiece(const Ice::CommunicatorPtr& communicator)
{
    // The property counts in kilobytes; zero or less is taken as 1024 here. A setting of 256 gives
    // 256 * 1024 - 512 = 261632 bytes; the default, and anything above it, gives 1048064. Even the
    // smallest positive setting, 1, leaves 512.
    const int accepted = communicator->getProperties()->getPropertyAsIntWithDefault("Ice.MessageSizeMax", 1024);
    const Ice::Long kilobytes = accepted <= 0 ? 1024 : std::min(accepted, 1024);
    return kilobytes * 1024 - 512;
}
} // namespace

FileServerStandIn::Binding::Binding(const IcePatch2::FileServerPrx& server, const std::string& dataDir)
{
    // No endpoints: the stand-in is reachable from this process only.
    m_adapter = server->ice_getCommunicator()->createObjectAdapter("");
    m_server = new FileServerStandIn(server, dataDir);
    const Ice::ObjectPrx stub = m_adapter->addWithUUID(m_server);
    // An unchecked cast makes no call; a checked one would send ice_isA to an adapter that is not
    // active yet. Collocation is what lets calls arrive, as there is no endpoint to connect to.
    m_proxy = IcePatch2::FileServerPrx::uncheckedCast(stub->ice_collocationOptimized(true));
    m_adapter->activate();
}

FileServerStandIn::Binding::~Binding()
{
    // Every dispatch must be answered before the adapter can go.
    m_server->Close();
    try
    {
        m_adapter->destroy();
    }
    catch (const Ice::Exception&)
    {
        // The communicator is already gone; so is the adapter.
    }
}

// m_communicator has to stay declared before m_requests, which is built from it: members are
// initialised in the order of their declaration, not of this list.
FileServerStandIn::FileServerStandIn(const IcePatch2::FileServerPrx& server, const std::string& dataDir)
    : m_communicator(server->ice_getCommunicator()),
      m_requests(std::make_shared<PatcherRequests>(m_communicator)),
      m_link(ServerLink::Create(server))
{
    m_readAhead = std::make_shared<ReadAhead>(m_link, LargestPiece(m_communicator));
    m_unpack = std::make_shared<UnpackCounter>();
    // The prefetch may outlive the stand-in on an Ice thread: it holds
    // nothing of it.
    const std::shared_ptr<ServerLink> link = m_link;
    m_lists = std::make_shared<FileListPrefetch>(
        m_link, dataDir, [link](const IcePatch2::LargeFileInfoSeq& files) { Check(*link, files); });
}

void FileServerStandIn::Plan(const std::vector<const IcePatch2::LargeFileInfo*>& downloads,
                             const std::vector<const IcePatch2::LargeFileInfo*>& ahead,
                             std::map<std::string, std::uint64_t> limits, std::uint64_t budget)
{
    // The counter gets all of `downloads`, not just `ahead`: the patcher may also ask for files
    // that the read-ahead does not fetch.
    m_unpack->Plan(downloads, std::move(limits), budget);
    m_readAhead->Plan(ahead);
}

// Only the swap happens under the lock, so a handler that records a list meanwhile hardly waits;
// its list is then left for the next call.
void FileServerStandIn::TakeFetchedPartitions(std::map<int, IcePatch2::LargeFileInfoSeq>& into)
{
    std::map<int, IcePatch2::LargeFileInfoSeq> fetched;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fetched.swap(m_fetched);
    }
    // Swapped, not copied; the list that `into` held before is freed with `fetched`. When `into`
    // holds partitions 3 and 7 and only 7 was fetched, 7 is replaced and 3 stays.
    for (auto& partition : fetched)
        into[partition.first].swap(partition.second);
}

void FileServerStandIn::Written(const std::string& path, std::uint64_t size)
{
    m_unpack->Written(path, size);
}

void FileServerStandIn::ReadAheadNow()
{
    m_readAhead->Start();
}

// The fetch shares the link, not this object. Its pieces have the same upper limit as the
// read-ahead's, so that an answer fits into a message this client accepts.
std::unique_ptr<FileFetch> FileServerStandIn::Fetch(const std::string& path, Ice::Long size) const
{
    return std::unique_ptr<FileFetch>(new FileFetch(m_link, path, size, LargestPiece(m_communicator)));
}

std::exception_ptr FileServerStandIn::FirstFailure() const
{
    return m_link->FirstFailure();
}

std::string FileServerStandIn::LookupFailure() const
{
    return m_link->LookupFailure();
}

// Can run more than once for a run: Expire calls it, and Binding's destructor does so again.
// Whatever is added here must bear that.
void FileServerStandIn::Close()
{
    // The patcher's requests first: whatever the others still hand on
    // later finds them answered.
    m_requests->Close();
    m_link->Close();
    m_lists->Close();
    m_readAhead->Close();
}

void FileServerStandIn::Expire(const std::exception_ptr& failure)
{
    // Recorded before Close: otherwise a failure that closing brings about could be taken for the
    // run's first.
    m_link->RecordFailure(failure);
    Close();
}

void FileServerStandIn::Check(ServerLink& link, const IcePatch2::LargeFileInfoSeq& files)
{
    for (const IcePatch2::LargeFileInfo& file : files)
    {
        std::string reason;
        if (!ServerPath::IsSafe(file.path))
            reason = "the patch server sent a path outside the data directory";
        else if (OwnFiles::Names(file.path))
            reason = "the patch server sent a path that names a file of the launcher's own";
        else
        {
            // Whatever this system allows: a release must install on Windows.
            const std::string problem = ServerPath::WindowsProblem(file.path);
            if (!problem.empty())
                reason = "the patch server's release names a file that Windows cannot hold (" + problem + ")";
        }
        if (!reason.empty())
        {
            reason += ": `" + file.path + "'";
            // Two exceptions for two readers: the run finds RefusedPath through FirstFailure,
            // while the patcher gets the one thrown below.
            link.RecordFailure(std::make_exception_ptr(RefusedPath(reason)));
            // A declared exception: it reaches the patcher without a dispatch
            // warning on stderr.
            throw IcePatch2::FileSizeRangeException(reason);
        }
    }
}

// Keeps a copy, since the caller still has to give the same list to the patcher. A list fetched
// again replaces the earlier one of its partition. Callers pass only lists that Check has
// accepted.
void FileServerStandIn::Record(Ice::Int partition, const IcePatch2::LargeFileInfoSeq& files)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fetched[partition] = files;
}

void FileServerStandIn::ice_invoke_async(const Ice::AMD_Object_ice_invokePtr& cb,
                                         const std::pair<const Ice::Byte*, const Ice::Byte*>& inEncaps,
                                         const Ice::Current& current)
{
    // From here on the request is answered through `answer` alone, and
    // nothing is thrown back to Ice: it would answer once more.
    const Answer answer = m_requests->Open(cb, current.encoding);
    try
    {
        // Parameters that cannot be decoded throw out of here too, and so end as the failure of
        // this one request.
        Dispatch(answer, inEncaps, current);
    }
    catch (...)
    {
        answer.Fail(std::current_exception());
    }
}

// Reads the parameters into locals before anything is sent: the handlers run later, possibly after
// this call has returned, and so capture copies and never `inEncaps` or `current`. Each branch has
// to end in an answer or hand `answer` to something that will give one, or the patcher waits until
// Close.
void FileServerStandIn::Dispatch(const Answer& answer, const std::pair<const Ice::Byte*, const Ice::Byte*>& inEncaps,
                                 const Ice::Current& current)
{
    const std::string& operation = current.operation;
    Ice::InputStream in(m_communicator, current.encoding, inEncaps);
    in.startEncapsulation();
    if (operation == "getLargeFileCompressed")
    {
        std::string path;
        Ice::Long pos = 0;
        Ice::Int num = 0;
        // The reads follow the order and the types of the operation's declaration, as the encoding
        // carries neither names nor types. `pos` takes eight bytes here but four in
        // getFileCompressed below.
        in.read(path);
        in.read(pos);
        in.read(num);
        in.endEncapsulation();
        GetFileData(answer, path, pos, num);
    }
    else if (operation == "getLargeFileInfoSeq")
    {
        Ice::Int partition = 0;
        in.read(partition);
        in.endEncapsulation();
        GetFileList(answer, partition);
    }
    else if (operation == "getChecksumSeq")
    {
        in.endEncapsulation();
        // True means that the prefetch has taken over the answer, now or later. False, for
        // instance when the server's checksum equalled the local one, leaves the request to be
        // sent from here.
        if (m_lists->TakeChecksums([answer](const IcePatch2::ByteSeqSeq& checksums) { answer.Give(checksums); },
                                   [answer](const std::exception_ptr& failure) { answer.Fail(failure); }))
            return;
        // Weak, so that the handler does not prolong the prefetch's life. If it is gone, no lists
        // are asked for, but the answer is still given.
        const std::weak_ptr<FileListPrefetch> lists = m_lists;
        m_link->Send(
            [](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
                return server->begin_getChecksumSeq(done);
            },
            [answer, lists](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
                const IcePatch2::ByteSeqSeq checksums = server->end_getChecksumSeq(result);
                // The lists go out before the patcher asks for the first.
                if (const std::shared_ptr<FileListPrefetch> prefetch = lists.lock())
                    prefetch->Start(checksums);
                answer.Give(checksums);
            },
            [answer](const std::exception_ptr& failure) { answer.Fail(failure); });
    }
    else if (operation == "getChecksum")
    {
        in.endEncapsulation();
        const std::weak_ptr<FileListPrefetch> lists = m_lists;
        m_link->Send([](const IcePatch2::FileServerPrx& server,
                        const Ice::CallbackPtr& done) { return server->begin_getChecksum(done); },
                     [answer, lists](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
                         const Ice::ByteSeq checksum = server->end_getChecksum(result);
                         // Has to be done before the answer is given: the patcher may ask for the
                         // partition checksums right after it, and TakeChecksums must already know
                         // whether they are on their way. Otherwise they would be requested twice.
                         if (const std::shared_ptr<FileListPrefetch> prefetch = lists.lock())
                             prefetch->Anticipate(checksum);
                         answer.Give(checksum);
                     },
                     [answer](const std::exception_ptr& failure) { answer.Fail(failure); });
    }
    else if (operation == "getFileInfoSeq")
    {
        Ice::Int partition = 0;
        in.read(partition);
        in.endEncapsulation();
        IceUtil::Handle<FileServerStandIn> self(this);
        m_link->Send(
            [partition](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
                return IcePatch2::FileServerPrx::uncheckedCast(server->ice_compress(true))
                    ->begin_getFileInfoSeq(partition, done);
            },
            [answer, self, partition](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
                const IcePatch2::FileInfoSeq files = server->end_getFileInfoSeq(result);
                IcePatch2::LargeFileInfoSeq large;
                for (const IcePatch2::FileInfo& info : files)
                    large.push_back(Large(info));
                // Checked first: when this throws, the list is neither recorded nor given to the
                // patcher.
                Check(*self->m_link, large);
                self->Record(partition, large);
                // The patcher gets the list in the type it asked for; the converted copy serves
                // only Check and Record.
                answer.Give(files);
            },
            [answer](const std::exception_ptr& failure) { answer.Fail(failure); });
    }
    else if (operation == "getFileCompressed")
    {
        std::string path;
        Ice::Int pos = 0;
        Ice::Int num = 0;
        in.read(path);
        in.read(pos);
        in.read(num);
        in.endEncapsulation();
        m_link->Send(
            [path, pos, num](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
                return server->begin_getFileCompressed(path, pos, num, done);
            },
            [answer](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
                const Ice::ByteSeq bytes = server->end_getFileCompressed(result);
                answer.GiveBytes(bytes.data(), bytes.data() + bytes.size());
            },
            [answer](const std::exception_ptr& failure) { answer.Fail(failure); });
    }
    else if (operation == "ice_isA")
    {
        std::string id;
        in.read(id);
        in.endEncapsulation();
        // An object of this kind receives Ice's built-in operations as raw requests too, so they
        // are answered here by hand. A checked cast to FileServer asks this question, and it
        // succeeds without a round trip to the real server.
        answer.Give(id == IcePatch2::FileServer::ice_staticId() || id == Ice::Object::ice_staticId());
    }
    else if (operation == "ice_ping")
    {
        answer.GiveNothing();
    }
    else if (operation == "ice_id")
    {
        answer.Give(IcePatch2::FileServer::ice_staticId());
    }
    else if (operation == "ice_ids")
    {
        answer.Give(std::vector<std::string>{Ice::Object::ice_staticId(), IcePatch2::FileServer::ice_staticId()});
    }
    else
    {
        // Reported the way Ice does for an operation that an object lacks, so the caller sees an
        // ordinary Ice failure.
        answer.Fail(std::make_exception_ptr(
            Ice::OperationNotExistException(__FILE__, __LINE__, current.id, current.facet, current.operation)));
    }
}

// Tries the read-ahead first and the server second. Both ways end in the same `deliver`, so the
// bytes are counted alike wherever they come from.
void FileServerStandIn::GetFileData(const Answer& answer, const std::string& path, Ice::Long pos, Ice::Int num)
{
    // Counted before the patcher has them: it unpacks a file once it has
    // all of it.
    const std::shared_ptr<UnpackCounter> unpack = m_unpack;
    const std::shared_ptr<ServerLink> link = m_link;
    const ReadAhead::Deliver deliver = [answer, unpack, link, path, pos](const Ice::Byte* first, const Ice::Byte* last) {
        std::size_t keep = 0;
        try
        {
            keep = unpack->Pass(path, pos, first, last);
        }
        catch (const UnpackCounter::Refused&)
        {
            // The run learns of the refusal through the link's first failure, the patcher through
            // its failed request; either alone would leave the other without the reason.
            link->RecordFailure(std::current_exception());
            answer.Fail(std::current_exception());
            return;
        }
        // Only as many bytes as the counter let through are handed on: when Pass returns 300 for a
        // piece of 1000, the patcher gets the first 300.
        answer.GiveBytes(first, first + keep);
    };
    const ReadAhead::Fail fail = [answer](const std::exception_ptr& failure) { answer.Fail(failure); };
    if (m_readAhead->Take(path, pos, num, deliver, fail))
        return;
    // Not foreseen: straight to the server.
    m_link->Send(
        [path, pos, num](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
            // Sent without ice_compress, unlike the file lists: the data is compressed already.
            return server->begin_getLargeFileCompressed(path, pos, num, done);
        },
        [deliver](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
            const Ice::ByteSeq bytes = server->end_getLargeFileCompressed(result);
            deliver(bytes.data(), bytes.data() + bytes.size());
        },
        fail);
}

void FileServerStandIn::GetFileList(const Answer& answer, Ice::Int partition)
{
    IceUtil::Handle<FileServerStandIn> self(this);
    const FileListPrefetch::Deliver deliver = [answer, self, partition](const IcePatch2::LargeFileInfoSeq& files) {
        // Recorded before it is given, so that the run can find each list that the patcher works
        // from.
        self->Record(partition, files);
        answer.Give(files);
    };
    const FileListPrefetch::Refuse refuse = [answer](const std::exception_ptr& failure) { answer.Fail(failure); };
    if (m_lists->Take(partition, deliver, refuse))
        return;
    // Not foreseen: straight to the server.
    m_link->Send(
        [partition](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
            return IcePatch2::FileServerPrx::uncheckedCast(server->ice_compress(true))
                ->begin_getLargeFileInfoSeq(partition, done);
        },
        [self, deliver](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
            const IcePatch2::LargeFileInfoSeq files = server->end_getLargeFileInfoSeq(result);
            // Lists from the prefetch were checked when they arrived; one that comes straight from
            // the server has to be checked here, before `deliver` records it.
            Check(*self->m_link, files);
            deliver(files);
        },
        refuse);
}

#pragma GCC diagnostic pop
