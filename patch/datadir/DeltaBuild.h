// Builds one file of a run from its delta (see DeltaFiles) instead of
// downloading it whole. The delta's bytes are taken as the server sends
// them (a bzip2 copy of the zstd frame), unpacked as they come, and decoded
// with the file as it stands on the disk as the base, into a new file beside
// it: "<path>.bz2", where the patch library keeps a download under way, so
// that what refuses a link there and what removes a broken-off download
// covers this one too. The base and the new file are mapped, not read into
// the heap; what the heap holds is the decoders' state and one piece.
//
// The new file's checksums are computed on a thread of its own as it is
// decoded, so that checking it costs little beyond decoding it.
//
// Limits hold before anything is written past them: the delta unpacks to at
// most `deltaLimit` bytes, and the new file is the size the frame declares,
// at most `resultLimit`. The frame's own checksum tells a base that is not
// the delta's (the player's copy changed) at its end. The new file replaces
// the old one only by Commit, which the caller calls once it has checked
// the result against the lists; otherwise it is removed.
//
// One thread at a time, besides the object's own hashing thread; m_mutex
// guards m_decoded and m_finishing.
#ifndef LAUNCHER_PATCH_DELTABUILD_H
#define LAUNCHER_PATCH_DELTABUILD_H

#include "patch/release/ReleaseManifest.h"
#include "platform/Platform.h"

#include <Ice/BuiltinSequences.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class DeltaBuild
{
public:
    // The delta cannot build the file (damaged, not for this base, larger
    // than it may be): the file is to be fetched whole.
    class Unusable : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // For the file `path` ('/'-separated) of the data directory `dataDir`;
    // with `sha256`, the new file's SHA-256 is computed too.
    DeltaBuild(const std::string& dataDir, const std::string& path, std::uint64_t deltaLimit,
               std::uint64_t resultLimit, bool sha256);
    ~DeltaBuild();
    DeltaBuild(const DeltaBuild&) = delete;
    DeltaBuild& operator=(const DeltaBuild&) = delete;

    // The next bytes of the delta as the server sends them. Throws Unusable,
    // or std::runtime_error in the system's words when the new file cannot
    // be written (a full disk).
    void Feed(const unsigned char* bytes, std::size_t size);

    // After the last bytes. Throws Unusable when the delta ended early or
    // went on past its frame.
    void Finish();

    // Once finished: the unpacked delta's size and SHA-256, and the new
    // file's checksum as the list has it and its SHA-256 (when asked for).
    std::uint64_t DeltaSize() const { return m_unpacked; }
    const ReleaseManifest::Sha256& DeltaSha256() const { return m_deltaDigest; }
    const Ice::ByteSeq& ResultChecksum() const { return m_resultChecksum; }
    const ReleaseManifest::Sha256& ResultSha256() const { return m_resultSha256; }

    // Puts the new file in the old one's place, with the executable flag
    // `executable`; the run's flush before the summary makes it durable (a
    // crash before it leaves a file the next start checks, see
    // DataDirectory::Repair). Throws std::runtime_error in the system's words.
    void Commit(bool executable);

private:
    struct Decoders;

    // Takes unpacked delta bytes: its header first, then the frame.
    void Decode(const unsigned char* bytes, std::size_t size);
    // Decodes frame bytes into the new file.
    void Stream(const unsigned char* bytes, std::size_t size);
    // Once the frame's header is in: maps the base and creates the new file.
    void Begin();
    // The hashing thread: hashes the new file as far as it is decoded.
    void Hash();
    // The preparing thread: gives the new file's pages their memory ahead of
    // the decoder.
    void Prepare();
    // Tells the hashing thread how far the new file is decoded.
    void Decoded(std::size_t bytes, bool last);
    // Stops the hashing thread and waits for it.
    void StopHashing();

    const std::string m_dataDir;
    const std::string m_path;
    const std::uint64_t m_deltaLimit;
    const std::uint64_t m_resultLimit;
    std::unique_ptr<Decoders> m_decoders;
    platform::FileView m_base;
    platform::FileBuild m_result;
    std::string m_header;           // the frame's first bytes, until the new file exists
    bool m_begun = false;           // the new file exists
    bool m_compressedEnded = false; // the bzip2 stream is complete
    bool m_frameEnded = false;      // the zstd frame is complete
    std::uint64_t m_unpacked = 0;
    std::size_t m_written = 0;
    ReleaseManifest::Sha256 m_deltaDigest{};

    const bool m_sha256;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_decoded = 0; // the bytes of the new file decoded, for the hashing thread
    bool m_finishing = false;  // no more comes: the thread hashes what there is and ends
    std::thread m_hasher;
    std::thread m_preparer;
    Ice::ByteSeq m_resultChecksum;
    ReleaseManifest::Sha256 m_resultSha256{};
};

#endif
