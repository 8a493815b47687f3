/*
 * Asks the server for partition checksums and file lists before the patcher wants them, and
 * matches each answer with the patcher's request, whichever comes first. An early answer is stored
 * in its record until TakeChecksums or Take fetches it; an early request leaves its handlers there
 * for ChecksumsArrived or Arrived to call. Control runs from Anticipate over the partition
 * checksums to Start, which makes a record for each differing partition and sends the requests.
 * Shared records change under m_mutex, and what the handlers need is moved into locals first, so
 * that they run with the lock released. After Close, answers are dropped and both Take methods
 * return false.
 */
#include "patch/server/FileListPrefetch.h"

#include "patch/filelist/FileSummary.h"

#include <Ice/Ice.h>

FileListPrefetch::FileListPrefetch(const std::shared_ptr<ServerLink>& link, const std::string& dataDir,
                                   const Check& check)
    : m_link(link), m_dataDir(dataDir), m_check(check)
{
}

// Returns a copy, which the caller can read without the lock. The disk is read with the lock
// released, so two first callers may both read it; the one that stores first wins, and both return
// its result.
IcePatch2::ByteSeqSeq FileListPrefetch::LocalChecksums()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_local.empty())
            return m_local;
    }
    const IcePatch2::ByteSeqSeq checksums = FileSummary::Load(FileSummary::PathIn(m_dataDir)).PartitionChecksums();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_local.empty())
        m_local = checksums;
    return m_local;
}

void FileListPrefetch::Start(const IcePatch2::ByteSeqSeq& serverChecksums)
{
    // Any other count would also break the indexing below, which runs from 0 to 255. m_started
    // stays false, so a later answer of the right length can still start the lists.
    if (serverChecksums.size() != 256)
        return; // the patcher refuses such an answer itself

    // Fetched before the lock below is taken: LocalChecksums locks m_mutex itself, and one thread
    // must not lock a std::mutex twice.
    const IcePatch2::ByteSeqSeq local = LocalChecksums();
    std::vector<int> differing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started || m_closed)
            return;
        m_started = true;
        for (int partition = 0; partition < 256; ++partition)
        {
            if (local[partition] != serverChecksums[partition])
            {
                differing.push_back(partition);
                // Creates the empty record before any request goes out; from here on Take accepts
                // this partition and waits for it. When only 3 and 200 differ, Take(200) waits
                // while Take(7) returns false.
                m_partitions[partition];
            }
        }
    }

    // Weak, so that a request on its way does not keep the prefetch alive; an answer that comes
    // after it is gone is dropped.
    const std::weak_ptr<FileListPrefetch> weak = shared_from_this();
    for (const int partition : differing)
    {
        m_link->Send(
            [partition](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
                // Compressed, as the patcher asks for lists.
                const IcePatch2::FileServerPrx compressed =
                    IcePatch2::FileServerPrx::uncheckedCast(server->ice_compress(true));
                return compressed->begin_getLargeFileInfoSeq(partition, done);
            },
            [weak, partition](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
                IcePatch2::LargeFileInfoSeq files = server->end_getLargeFileInfoSeq(result);
                if (const std::shared_ptr<FileListPrefetch> self = weak.lock())
                {
                    // What Check throws becomes this partition's failure, so a waiting request is
                    // ended through Arrived just as after a failed call.
                    std::exception_ptr refused;
                    try
                    {
                        self->m_check(files);
                    }
                    catch (...)
                    {
                        refused = std::current_exception();
                    }
                    self->Arrived(partition, std::move(files), refused);
                }
            },
            [weak, partition](const std::exception_ptr& failure) {
                if (const std::shared_ptr<FileListPrefetch> self = weak.lock())
                    self->Arrived(partition, IcePatch2::LargeFileInfoSeq(), failure);
            });
    }
}

void FileListPrefetch::Arrived(int partition, IcePatch2::LargeFileInfoSeq files, const std::exception_ptr& failure)
{
    std::vector<std::pair<Deliver, Refuse>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested before the map is touched: after Close has cleared it, the lookup below would
        // create the record anew.
        if (m_closed)
            return;
        Partition& entry = m_partitions[partition];
        entry.arrived = true;
        entry.failure = failure;
        waiting.swap(entry.waiting);
        // With a waiter, the list goes to it from the local `files` and nothing is kept; without
        // one, it is stored for Take. Take sets `handed` before it queues its handlers, so there
        // is at most one waiter.
        entry.handed = !waiting.empty();
        if (!entry.handed)
            entry.files.swap(files);
    }
    for (const auto& waiter : waiting)
    {
        if (failure)
            waiter.second(failure);
        else
            waiter.first(files);
    }
}

void FileListPrefetch::Anticipate(const Ice::ByteSeq& serverChecksum)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_checksums.asked || m_started || m_closed)
            return;
        m_checksums.asked = true;
    }
    if (FileSummary::Version(LocalChecksums()) == serverChecksum)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checksums.anticipated = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the request is sent, as the answer may arrive on another thread at once, and
        // before the caller passes the server's checksum on to the patcher.
        m_checksums.anticipated = true;
    }
    const std::weak_ptr<FileListPrefetch> weak = shared_from_this();
    m_link->Send(
        [](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
            return server->begin_getChecksumSeq(done);
        },
        [weak](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
            const IcePatch2::ByteSeqSeq checksums = server->end_getChecksumSeq(result);
            if (const std::shared_ptr<FileListPrefetch> self = weak.lock())
                self->ChecksumsArrived(checksums, nullptr);
        },
        [weak](const std::exception_ptr& failure) {
            if (const std::shared_ptr<FileListPrefetch> self = weak.lock())
                self->ChecksumsArrived(IcePatch2::ByteSeqSeq(), failure);
        });
}

void FileListPrefetch::ChecksumsArrived(const IcePatch2::ByteSeqSeq& checksums, const std::exception_ptr& failure)
{
    std::pair<DeliverChecksums, Refuse> waiter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_checksums.arrived = true;
        m_checksums.values = checksums;
        m_checksums.failure = failure;
        waiter.swap(m_checksums.waiter);
    }
    // Nobody has asked yet: the result stays in m_checksums, and TakeChecksums does the rest,
    // Start included.
    if (!waiter.first)
        return;
    if (failure)
    {
        waiter.second(failure);
        return;
    }
    // Before the waiter is told: the patcher may ask for its first list right away, and Take must
    // find the records by then.
    Start(checksums);
    waiter.first(checksums);
}

bool FileListPrefetch::TakeChecksums(const DeliverChecksums& deliver, const Refuse& refuse)
{
    IcePatch2::ByteSeqSeq checksums;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_checksums.anticipated || m_checksums.taken || m_closed)
            return false;
        m_checksums.taken = true;
        if (!m_checksums.arrived)
        {
            // Stored under the same lock that tested `arrived`: either ChecksumsArrived finds this
            // waiter or this call finds the result, with no gap between.
            m_checksums.waiter = std::make_pair(deliver, refuse);
            return true;
        }
        checksums = m_checksums.values;
        failure = m_checksums.failure;
    }
    if (failure)
    {
        refuse(failure);
        return true;
    }
    Start(checksums);
    deliver(checksums);
    return true;
}

bool FileListPrefetch::Take(int partition, const Deliver& deliver, const Refuse& refuse)
{
    IcePatch2::LargeFileInfoSeq files;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_partitions.find(partition);
        // A list handed on may be gone: asked for again, it comes from the
        // server.
        if (m_closed || entry == m_partitions.end() || entry->second.handed)
            return false;
        entry->second.handed = true;
        if (!entry->second.arrived)
        {
            entry->second.waiting.emplace_back(deliver, refuse);
            return true;
        }
        failure = entry->second.failure;
        // The record itself stays, empty and marked `handed`, so that a second request for the
        // partition gets false.
        files.swap(entry->second.files);
    }
    if (failure)
        refuse(failure);
    else
        deliver(files);
    return true;
}

void FileListPrefetch::Close()
{
    std::vector<std::pair<Deliver, Refuse>> waiting;
    std::pair<DeliverChecksums, Refuse> checksumsWaiter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        checksumsWaiter.swap(m_checksums.waiter);
        for (auto& partition : m_partitions)
            for (auto& waiter : partition.second.waiting)
                waiting.push_back(std::move(waiter));
        m_partitions.clear();
    }
    const std::exception_ptr ended = std::make_exception_ptr(Ice::ObjectAdapterDeactivatedException(__FILE__, __LINE__));
    for (const auto& waiter : waiting)
        waiter.second(ended);
    // Empty unless TakeChecksums left a waiter; calling an empty std::function would throw.
    if (checksumsWaiter.second)
        checksumsWaiter.second(ended);
}
