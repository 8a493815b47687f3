// The file lists a run needs, asked for together.
//
// The patcher asks for the server's checksum, then, when it differs from
// that of its local list, for the 256 partition checksums, then for the
// list of each partition that differs, one after the other: up to 256
// round trips before the update question. Its local list is the summary on
// disk, so what it is going to ask for is known sooner: the partition
// checksums as soon as the server's checksum is first seen (Anticipate),
// the lists as soon as the partition checksums are in: they are all asked
// for at once and handed to the patcher as it asks for them. Each list is
// checked (Check) before any of it is handed on, and kept here only until
// then. What the run downloads is the run's to reckon, from the lists the
// patcher got (see PatchRun), not this prefetch's.
//
// A partition computed here and the patcher's alike: a file's partition is
// the first byte of its checksum, its checksum as the server computes it
// (FileSummary::PartitionChecksums). The local summary is read for them
// once.
//
// Threads: Anticipate runs on Ice's client thread that brings the server's
// checksum; Start on Ice's client thread that brings the partition
// checksums or on the patcher's thread (TakeChecksums), before the patcher
// sees them; Take on the stand-in adapter's dispatch thread; the lists
// arrive on Ice's client thread pool; Close on the thread that ends the
// run. m_mutex guards every field below it; no handler is called while it
// is held.
#ifndef LAUNCHER_PATCH_FILELISTPREFETCH_H
#define LAUNCHER_PATCH_FILELISTPREFETCH_H

#include "patch/server/ServerLink.h"

#include <IcePatch2/FileServer.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class FileListPrefetch : public std::enable_shared_from_this<FileListPrefetch>
{
public:
    typedef std::function<void(const IcePatch2::LargeFileInfoSeq& files)> Deliver;
    typedef std::function<void(const std::exception_ptr& failure)> Refuse;
    // Throws what the patcher is to be told of a list it must not get.
    typedef std::function<void(const IcePatch2::LargeFileInfoSeq& files)> Check;
    typedef std::function<void(const IcePatch2::ByteSeqSeq& checksums)> DeliverChecksums;

    FileListPrefetch(const std::shared_ptr<ServerLink>& link, const std::string& dataDir, const Check& check);

    // The server's checksum, as first seen: when it differs from the local
    // summary's, the partition checksums are asked for now. Only the first
    // call counts.
    void Anticipate(const Ice::ByteSeq& serverChecksum);
    // The patcher's request for the partition checksums: answered, and the
    // lists asked for (Start), once they are in. False when they were not
    // asked for ahead.
    bool TakeChecksums(const DeliverChecksums& deliver, const Refuse& refuse);

    // Asks for the lists of the partitions whose checksum differs from the
    // local summary's. Only the first call counts.
    void Start(const IcePatch2::ByteSeqSeq& serverChecksums);

    // Hands the list of `partition` on once it is in. False when it was not
    // asked for here.
    bool Take(int partition, const Deliver& deliver, const Refuse& refuse);

    // Refuses the requests still waiting; later lists are dropped.
    void Close();

private:
    struct Partition
    {
        bool arrived = false;
        bool handed = false; // to the patcher, which keeps it: gone from here
        IcePatch2::LargeFileInfoSeq files;
        std::exception_ptr failure;
        std::vector<std::pair<Deliver, Refuse>> waiting;
    };

    // The partition checksums asked for ahead.
    struct Checksums
    {
        bool asked = false;       // the server's checksum was seen
        bool anticipated = false; // ... and differed: the checksums are on their way
        bool arrived = false;
        bool taken = false;       // the patcher asked for them
        IcePatch2::ByteSeqSeq values;
        std::exception_ptr failure;
        std::pair<DeliverChecksums, Refuse> waiter;
    };

    void ChecksumsArrived(const IcePatch2::ByteSeqSeq& checksums, const std::exception_ptr& failure);
    void Arrived(int partition, IcePatch2::LargeFileInfoSeq files, const std::exception_ptr& failure);
    // The local summary's partition checksums, read from the disk the first
    // time only.
    IcePatch2::ByteSeqSeq LocalChecksums();

    const std::shared_ptr<ServerLink> m_link;
    const std::string m_dataDir;
    const Check m_check;

    std::mutex m_mutex;
    bool m_started = false;
    bool m_closed = false;
    Checksums m_checksums;
    IcePatch2::ByteSeqSeq m_local; // the local partition checksums, once read
    std::map<int, Partition> m_partitions;
};

#endif
