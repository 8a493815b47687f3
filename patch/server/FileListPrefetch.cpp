#include "patch/server/FileListPrefetch.h"

#include "patch/filelist/FileSummary.h"

#include <Ice/Ice.h>
#include <Ice/SHA1.h>

#include <algorithm>
#include <iterator>

namespace
{
// The patcher's order of a file list: by path, then directories before
// files, then by checksum, then by the executable flag; "the same file"
// leaves the flag out.
int CompareWithoutFlag(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b)
{
    if (a.path != b.path)
        return a.path < b.path ? -1 : 1;
    // Only a directory's size (-1) tells: a file's compressed size is no
    // property of the file.
    const Ice::Long aKind = a.size > 0 ? 0 : a.size;
    const Ice::Long bKind = b.size > 0 ? 0 : b.size;
    if (aKind != bKind)
        return aKind < bKind ? -1 : 1;
    if (a.checksum != b.checksum)
        return a.checksum < b.checksum ? -1 : 1;
    return 0;
}

bool LessWithoutFlag(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b)
{
    return CompareWithoutFlag(a, b) < 0;
}

bool Less(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b)
{
    const int order = CompareWithoutFlag(a, b);
    return order != 0 ? order < 0 : a.executable < b.executable;
}

bool Same(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b)
{
    return CompareWithoutFlag(a, b) == 0 && a.executable == b.executable;
}

void SortUnique(IcePatch2::LargeFileInfoSeq& files)
{
    std::sort(files.begin(), files.end(), Less);
    files.erase(std::unique(files.begin(), files.end(), Same), files.end());
}

Ice::ByteSeq PartitionChecksum(const IcePatch2::LargeFileInfoSeq& files)
{
    if (files.empty())
        return Ice::ByteSeq(20, 0);
    std::vector<unsigned char> joined;
    joined.reserve(files.size() * 21);
    for (const IcePatch2::LargeFileInfo& file : files)
    {
        joined.insert(joined.end(), file.checksum.begin(), file.checksum.end());
        joined.push_back(file.executable ? 1 : 0);
    }
    Ice::ByteSeq digest;
    IceInternal::sha1(joined.data(), joined.size(), digest);
    return digest;
}

// The files of the local summary by partition, each sorted.
std::vector<IcePatch2::LargeFileInfoSeq> LocalPartitions(const std::string& dataDir)
{
    IcePatch2::LargeFileInfoSeq local;
    const FileSummary summary = FileSummary::Load(FileSummary::PathIn(dataDir));
    for (const auto& entry : summary.Files())
        if (entry.second.checksum.size() == 20)
            local.push_back(entry.second);
    SortUnique(local);
    std::vector<IcePatch2::LargeFileInfoSeq> partitions(256);
    for (const IcePatch2::LargeFileInfo& file : local)
        partitions[file.checksum[0]].push_back(file);
    return partitions;
}

// The checksum of the whole list: the SHA-1 of the partitions' checksums.
Ice::ByteSeq TopChecksum(const std::vector<IcePatch2::LargeFileInfoSeq>& partitions)
{
    std::vector<unsigned char> joined;
    for (const IcePatch2::LargeFileInfoSeq& files : partitions)
    {
        const Ice::ByteSeq checksum = PartitionChecksum(files);
        joined.insert(joined.end(), checksum.begin(), checksum.end());
    }
    Ice::ByteSeq digest;
    IceInternal::sha1(joined.data(), joined.size(), digest);
    return digest;
}
} // namespace

FileListPrefetch::FileListPrefetch(const std::shared_ptr<ServerLink>& link, const std::string& dataDir,
                                   const Check& check, const Planned& planned)
    : m_link(link), m_dataDir(dataDir), m_check(check), m_planned(planned)
{
}

void FileListPrefetch::Start(const IcePatch2::ByteSeqSeq& serverChecksums)
{
    if (serverChecksums.size() != 256)
        return; // the patcher refuses such an answer itself

    std::vector<IcePatch2::LargeFileInfoSeq> nodes = LocalPartitions(m_dataDir);
    std::vector<int> differing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started || m_closed)
            return;
        m_started = true;
        for (int partition = 0; partition < 256; ++partition)
        {
            if (PartitionChecksum(nodes[partition]) != serverChecksums[partition])
            {
                differing.push_back(partition);
                m_partitions[partition];
            }
        }
        m_local.swap(nodes);
        m_pending = differing.size();
    }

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
                const IcePatch2::LargeFileInfoSeq files = server->end_getLargeFileInfoSeq(result);
                if (const std::shared_ptr<FileListPrefetch> self = weak.lock())
                {
                    std::exception_ptr refused;
                    try
                    {
                        self->m_check(files);
                    }
                    catch (...)
                    {
                        refused = std::current_exception();
                    }
                    self->Arrived(partition, files, refused);
                }
            },
            [weak, partition](const std::exception_ptr& failure) {
                if (const std::shared_ptr<FileListPrefetch> self = weak.lock())
                    self->Arrived(partition, IcePatch2::LargeFileInfoSeq(), failure);
            });
    }
}

void FileListPrefetch::Arrived(int partition, const IcePatch2::LargeFileInfoSeq& files,
                               const std::exception_ptr& failure)
{
    std::vector<std::pair<Deliver, Refuse>> waiting;
    IcePatch2::LargeFileInfoSeq downloads;
    bool planned = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        Partition& entry = m_partitions[partition];
        entry.arrived = true;
        entry.files = files;
        entry.failure = failure;
        waiting.swap(entry.waiting);
        entry.handed = !waiting.empty();
        if (--m_pending == 0)
            downloads = PlanLocked(planned);
    }
    if (planned)
        m_planned(downloads);
    for (const auto& waiter : waiting)
    {
        if (failure)
            waiter.second(failure);
        else
            waiter.first(files);
    }
}

IcePatch2::LargeFileInfoSeq FileListPrefetch::PlanLocked(bool& planned)
{
    // The patcher's own reckoning: the files of each partition that the
    // local list lacks (flags aside), then all of them in its order.
    IcePatch2::LargeFileInfoSeq downloads;
    planned = true;
    for (const auto& fetched : m_partitions)
    {
        if (fetched.second.failure)
        {
            planned = false;
            break;
        }
        IcePatch2::LargeFileInfoSeq served = fetched.second.files;
        SortUnique(served);
        const IcePatch2::LargeFileInfoSeq& local = m_local[fetched.first];
        std::set_difference(served.begin(), served.end(), local.begin(), local.end(),
                            std::back_inserter(downloads), LessWithoutFlag);
    }
    if (!planned)
        downloads.clear();
    std::sort(downloads.begin(), downloads.end(), Less);
    downloads.erase(std::remove_if(downloads.begin(), downloads.end(),
                                   [](const IcePatch2::LargeFileInfo& file) { return file.size <= 0; }),
                    downloads.end());
    std::vector<IcePatch2::LargeFileInfoSeq>().swap(m_local);
    for (auto& fetched : m_partitions)
        if (fetched.second.handed)
            IcePatch2::LargeFileInfoSeq().swap(fetched.second.files);
    return downloads;
}

void FileListPrefetch::Anticipate(const Ice::ByteSeq& serverChecksum)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_checksums.asked || m_started || m_closed)
            return;
        m_checksums.asked = true;
    }
    if (TopChecksum(LocalPartitions(m_dataDir)) == serverChecksum)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checksums.anticipated = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
    if (!waiter.first)
        return;
    if (failure)
    {
        waiter.second(failure);
        return;
    }
    // The patcher's local list is the summary as it stands now.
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
        if (m_pending == 0)
            files.swap(entry->second.files); // planned: no longer needed here
        else
            files = entry->second.files;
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
    if (checksumsWaiter.second)
        checksumsWaiter.second(ended);
}
