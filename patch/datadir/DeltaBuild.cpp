/*
 * Turns a bzip2-compressed zstd delta, fed in pieces, into a new file beside the old one, hashing
 * the result on a second thread while a third readies its pages. Bytes pass from Feed through
 * Decode to Stream, and the first complete frame header makes Begin map both files and start the
 * threads. The decoding thread publishes its progress through m_decoded, and the hasher reads only
 * below that mark. Finish must follow the last Feed and comes before the checksums are read or
 * Commit is called. A delta that cannot serve raises Unusable, a system failure a plain
 * std::runtime_error.
 */
#include "patch/datadir/DeltaBuild.h"

#include "patch/filelist/FileChecksum.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer: no window of the decoder's own
#include <zstd.h>
#include <zstd_errors.h>
#include <bzlib.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace
{
// What one bzip2 step hands on to the frame's decoder.
const std::size_t kUnpackPiece = 256 * 1024;
// The hashing thread is woken for this much more of the new file.
const std::size_t kHashStep = 4 * 1024 * 1024;
}

struct DeltaBuild::Decoders
{
    Decoders()
    {
        // Null allocator pointers make bzip2 use malloc and free, and it reads them during the
        // init call, so the clearing comes first.
        std::memset(&bzip2, 0, sizeof bzip2);
        bzip2Ready = BZ2_bzDecompressInit(&bzip2, 0, 0) == BZ_OK;
        zstd = ZSTD_createDCtx();
        crypto_hash_sha256_init(&sha256);
    }
    ~Decoders()
    {
        // Only a stream whose init succeeded may be ended, whereas ZSTD_freeDCtx accepts null.
        if (bzip2Ready)
            BZ2_bzDecompressEnd(&bzip2);
        ZSTD_freeDCtx(zstd);
    }
    // A copy would free the same decoder states twice, and bzip2's state points back at the
    // bz_stream it was set up with.
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    bz_stream bzip2;
    bool bzip2Ready = false;
    ZSTD_DCtx* zstd = nullptr;
    crypto_hash_sha256_state sha256;
    unsigned char piece[kUnpackPiece];
};

DeltaBuild::DeltaBuild(const std::string& dataDir, const std::string& path, std::uint64_t deltaLimit,
                       std::uint64_t resultLimit, bool sha256)
    : m_dataDir(dataDir), m_path(path), m_deltaLimit(deltaLimit), m_resultLimit(resultLimit),
      m_decoders(new Decoders), m_sha256(sha256)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (!m_decoders->bzip2Ready || !m_decoders->zstd || sodium_init() < 0)
        throw std::runtime_error("cannot set up the decoders of a delta: out of memory");
}

DeltaBuild::~DeltaBuild()
{
    // The threads use m_result and the mutex, so they are joined before any member goes;
    // destroying a std::thread still joinable would also end the process.
    StopHashing();
}

// Can be called twice, as Finish and then the destructor do: after the first join neither thread
// is joinable. The same test covers a delta that failed before Begin started them.
void DeltaBuild::StopHashing()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
    }
    m_changed.notify_all();
    if (m_hasher.joinable())
        m_hasher.join();
    if (m_preparer.joinable())
        m_preparer.join();
}

void DeltaBuild::Prepare()
{
    // A page the decoder takes first costs it a stop; faster to take them
    // here, ahead of it, a step at a time, and no further than needed.
    for (std::size_t at = 0; at < m_result.Size(); at += kHashStep)
    {
        {
            // Looked at before every step, so that a stop waits for one step at most and not for
            // the rest of a large file.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_finishing)
                return;
        }
        if (!m_result.Prepare(at, kHashStep))
            return;
    }
}

void DeltaBuild::Decoded(std::size_t bytes, bool last)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes at least kHashStep apart: with m_decoded at 4 MiB, reaching 7 MiB changes nothing
        // and reaching 8 MiB wakes the hasher. The tail shorter than a step is handed over only by
        // `last`.
        wake = last || bytes >= m_decoded + kHashStep;
        if (wake)
            m_decoded = bytes;
    }
    if (wake)
        m_changed.notify_all();
}

void DeltaBuild::Hash()
{
    FileChecksum::Running checksum(m_path);
    crypto_hash_sha256_state sha256;
    crypto_hash_sha256_init(&sha256);
    std::size_t hashed = 0;
    for (;;)
    {
        std::size_t decoded;
        bool finishing;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this, hashed] { return m_decoded > hashed || m_finishing; });
            // Both values are taken under one lock. Finish publishes the final count before
            // m_finishing is set, so a pass that sees the flag also sees the last byte and can end
            // after hashing up to it.
            decoded = m_decoded;
            finishing = m_finishing;
        }
        // What lies below `decoded` the decoder no longer writes.
        checksum.Add(m_result.Data() + hashed, decoded - hashed);
        if (m_sha256)
            crypto_hash_sha256_update(&sha256, m_result.Data() + hashed, decoded - hashed);
        hashed = decoded;
        if (finishing)
            break;
    }
    // Written without the lock: the join in StopHashing makes these results visible to the thread
    // that called Finish.
    m_resultChecksum = checksum.Finish();
    if (m_sha256)
        crypto_hash_sha256_final(&sha256, m_resultSha256.data());
}

void DeltaBuild::Feed(const unsigned char* bytes, std::size_t size)
{
    bz_stream& bzip2 = m_decoders->bzip2;
    bzip2.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    bzip2.avail_in = static_cast<unsigned int>(size);
    while (bzip2.avail_in > 0)
    {
        if (m_compressedEnded)
            throw Unusable("its compressed copy goes on past its end");
        bzip2.next_out = reinterpret_cast<char*>(m_decoders->piece);
        bzip2.avail_out = static_cast<unsigned int>(kUnpackPiece);
        const unsigned int before = bzip2.avail_in;
        const int status = BZ2_bzDecompress(&bzip2);
        if (status != BZ_OK && status != BZ_STREAM_END)
            throw Unusable("its compressed copy does not unpack (bzip2 error " + std::to_string(status) + ")");
        // The stream may end with input left over; the next turn of the loop, or the next Feed,
        // then refuses those bytes.
        m_compressedEnded = status == BZ_STREAM_END;
        const std::size_t unpacked = kUnpackPiece - bzip2.avail_out;
        // Input remained and there was room for output, yet neither moved: without this the loop
        // would never end.
        if (unpacked == 0 && bzip2.avail_in == before && !m_compressedEnded)
            throw Unusable("its compressed copy does not unpack");
        Decode(m_decoders->piece, unpacked);
    }
}

void DeltaBuild::Decode(const unsigned char* bytes, std::size_t size)
{
    if (size == 0)
        return;
    m_unpacked += size;
    // Tested before the piece is hashed or decoded, so what exceeds the limit is at most one piece
    // in memory.
    if (m_unpacked > m_deltaLimit)
        throw Unusable("it unpacks to more than " + std::to_string(m_deltaLimit) + " bytes");
    crypto_hash_sha256_update(&m_decoders->sha256, bytes, size);
    if (m_begun)
    {
        Stream(bytes, size);
        return;
    }
    // The frame's header says how large the result is: the new file is made
    // that large before anything is decoded into it.
    m_header.append(reinterpret_cast<const char*>(bytes), size);
    const std::size_t needed = ZSTD_frameHeaderSize(m_header.data(), m_header.size());
    if (ZSTD_isError(needed))
    {
        // Too few bytes is the one error that more input can cure, and only while the header is
        // shorter than the longest zstd allows.
        if (ZSTD_getErrorCode(needed) != ZSTD_error_srcSize_wrong || m_header.size() >= ZSTD_FRAMEHEADERSIZE_MAX)
            throw Unusable("it is not a zstd frame");
        return;
    }
    if (m_header.size() < needed)
        return;
    Begin();
    // Begin has read the size from these bytes, but the decoder has not seen them yet, so they go
    // through Stream like the rest.
    const std::string held = std::move(m_header);
    m_header.clear();
    Stream(reinterpret_cast<const unsigned char*>(held.data()), held.size());
}

void DeltaBuild::Stream(const unsigned char* bytes, std::size_t size)
{
    ZSTD_inBuffer in = {bytes, size, 0};
    // With a stable output buffer zstd demands the same address and size on every call, with the
    // position where the last call left it.
    ZSTD_outBuffer out = {m_result.Data(), m_result.Size(), m_written};
    // Nothing in here to destroy should the disk fill up under it (Write).
    std::size_t failed = 0;
    bool pastFrame = false;
    std::string full;
    const bool written = m_result.Write(
        [&] {
            while (in.pos < in.size && failed == 0 && !pastFrame)
            {
                // Another call after the end would start decoding a new frame.
                if (m_frameEnded)
                {
                    pastFrame = true;
                    break;
                }
                const std::size_t left = ZSTD_decompressStream(m_decoders->zstd, &out, &in);
                if (ZSTD_isError(left))
                    failed = left;
                else
                {
                    // Zero means that the frame is complete and fully written out.
                    m_frameEnded = left == 0;
                    Decoded(out.pos, false);
                }
            }
        },
        full);
    if (!written)
        throw std::runtime_error(full);
    if (pastFrame)
        throw Unusable("it goes on past its frame");
    if (failed != 0)
        throw Unusable(std::string("it does not decode: ") + ZSTD_getErrorName(failed));
    m_written = out.pos;
}

void DeltaBuild::Begin()
{
    const unsigned long long declared = ZSTD_getFrameContentSize(m_header.data(), m_header.size());
    // This value and the next are the two largest of the type, so they are tested before the
    // limit, which would report them as sizes.
    if (declared == ZSTD_CONTENTSIZE_ERROR)
        throw Unusable("it is not a zstd frame");
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
        throw Unusable("its frame does not say how large the file is");
    if (declared > m_resultLimit)
        throw Unusable("it would make the file " + std::to_string(declared) + " bytes, more than " +
                       std::to_string(m_resultLimit));
    std::string problem;
    if (!m_base.Open(m_dataDir + "/" + m_path, problem))
        throw Unusable("its base is not there (" + problem + ")");
    if (!m_result.Create(m_dataDir + "/" + m_path + ".bz2", declared, problem))
        throw std::runtime_error(problem);
    // The raised window limit admits frames beyond zstd's default of 128 MiB. The base is
    // referenced, not copied, and so must stay mapped until the frame is decoded.
    ZSTD_DCtx* zstd = m_decoders->zstd;
    // The result is decoded straight into the mapped file, which is the
    // decoder's window: no buffer of the frame's window size in the heap.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(zstd, m_base.Data(), m_base.Size())))
        throw std::runtime_error("cannot set up the decoder of a delta");
    m_begun = true;
    m_preparer = std::thread([this] { Prepare(); });
    m_hasher = std::thread([this] { Hash(); });
}

void DeltaBuild::Finish()
{
    if (!m_compressedEnded)
        throw Unusable("its compressed copy ends early");
    if (!m_frameEnded)
        throw Unusable("its frame ends early");
    // A frame that ends at 900 bytes after declaring 1000 would leave 100 bytes that were never
    // decoded.
    if (m_written != m_result.Size())
        throw Unusable("it made a file shorter than it declared");
    crypto_hash_sha256_final(&m_decoders->sha256, m_deltaDigest.data());
    Decoded(m_written, true);
    StopHashing();
}

void DeltaBuild::Commit(bool executable)
{
    // The base goes before the new file takes its name (on Windows a mapped
    // file cannot be replaced).
    m_base = platform::FileView();
    std::string problem;
    if (!m_result.Commit(m_dataDir + "/" + m_path, executable, problem))
        throw std::runtime_error(problem);
}
