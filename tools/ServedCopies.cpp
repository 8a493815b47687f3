#include "tools/ServedCopies.h"

#include "patch/filelist/FileChecksum.h"

#include <bzlib.h>
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// An open file descriptor, closed at the end of its scope.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// A bzip2 decompressor, ended at the end of its scope.
class Unpacker
{
public:
    Unpacker() { m_ready = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK; }
    ~Unpacker()
    {
        if (m_ready)
            BZ2_bzDecompressEnd(&m_stream);
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;
    bool Ready() const { return m_ready; }
    bz_stream& Stream() { return m_stream; }

private:
    bz_stream m_stream{};
    bool m_ready = false;
};

ssize_t ReadSome(int fd, char* buffer, std::size_t size)
{
    ssize_t got = 0;
    while ((got = read(fd, buffer, size)) < 0 && errno == EINTR)
    {
    }
    return got;
}

enum class Copy
{
    Same,
    Missing,  // no regular file there
    Differs   // not one bzip2 stream of the expected bytes
};

// Whether the regular file `file` (not through a link) is one bzip2 stream
// that unpacks to `size` bytes whose SHA-256 is `digest`; its own size in
// `copySize`. Stops at the first byte too many: a copy that unpacks to
// gigabytes is not read through.
Copy CheckCopy(const std::string& file, const ReleaseManifest::Sha256& digest, std::uint64_t size,
               std::uint64_t& copySize)
{
    const Descriptor fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status;
    if (fd.Get() < 0 || fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return Copy::Missing;
    copySize = static_cast<std::uint64_t>(status.st_size);

    Unpacker unpacker;
    if (!unpacker.Ready())
        return Copy::Differs;
    bz_stream& stream = unpacker.Stream();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> in(1 << 16);
    std::vector<char> out(1 << 18);
    std::uint64_t unpacked = 0;
    bool outputFull = false;
    int result = BZ_OK;
    while (result != BZ_STREAM_END)
    {
        // More input only once the decompressor has given out what it held.
        if (stream.avail_in == 0 && !outputFull)
        {
            const ssize_t got = ReadSome(fd.Get(), in.data(), in.size());
            if (got <= 0)
                return Copy::Differs; // cut short, or unreadable
            stream.next_in = in.data();
            stream.avail_in = static_cast<unsigned>(got);
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<unsigned>(out.size());
        result = BZ2_bzDecompress(&stream);
        if (result != BZ_OK && result != BZ_STREAM_END)
            return Copy::Differs;
        const std::size_t produced = out.size() - stream.avail_out;
        outputFull = stream.avail_out == 0;
        unpacked += produced;
        if (unpacked > size)
            return Copy::Differs;
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(out.data()), produced);
    }
    // icepatch2calc writes one stream and nothing after it.
    char after = 0;
    if (stream.avail_in != 0 || ReadSome(fd.Get(), &after, 1) != 0 || unpacked != size)
        return Copy::Differs;
    ReleaseManifest::Sha256 got;
    crypto_hash_sha256_final(&state, got.data());
    return got == digest ? Copy::Same : Copy::Differs;
}
} // namespace

ServedCopies::ServedCopies(const std::string& dir, const ReleaseManifest& manifest, const std::string& manifestText)
    : m_dir(dir), m_manifest(manifest), m_manifestText(manifestText)
{
    m_read = FileSummary::Read(FileSummary::PathIn(dir), m_summary, m_problem);
}

std::vector<ServedCopies::Difference> ServedCopies::Summary() const
{
    std::vector<Difference> differences;
    if (m_read == FileSummary::ReadResult::Missing)
        return {{"no summary (run icepatch2calc):", FileSummary::PathIn(m_dir)}};
    if (m_read != FileSummary::ReadResult::Read)
        return {{"summary damaged (" + m_problem + "):", FileSummary::PathIn(m_dir)}};

    for (const auto& [path, info] : m_summary.Files())
    {
        if (path == ReleaseManifest::kRoot)
            continue;
        if (path == ReleaseManifest::kFileName)
        {
            if (info.checksum != FileChecksum::OfContent(path, m_manifestText) || info.size <= 0)
                differences.push_back({"summary out of date for", path});
            continue;
        }
        const ReleaseManifest::Entry* entry = m_manifest.Find(path);
        // The size is that of the compressed copy: none for an empty file,
        // -1 for a folder.
        if (!entry)
            differences.push_back({"extra", path});
        else if (FileSummary::Hex(info.checksum) != entry->checksum || info.executable != entry->executable ||
                 (info.size < 0) != entry->directory || (!entry->directory && (info.size == 0) != (entry->size == 0)))
            differences.push_back({"summary out of date for", path});
    }
    for (const ReleaseManifest::Entry& entry : m_manifest.entries)
        if (!m_summary.Find(entry.path))
            differences.push_back({"not in the summary:", entry.path});
    if (!m_summary.Find(ReleaseManifest::kFileName))
        differences.push_back({"not in the summary:", ReleaseManifest::kFileName});
    return differences;
}

std::vector<ServedCopies::Difference> ServedCopies::Copies() const
{
    std::vector<Difference> differences;
    const auto check = [this, &differences](const std::string& path, const ReleaseManifest::Sha256& digest,
                                            std::uint64_t size) {
        if (size == 0)
            return; // icepatch2calc compresses no empty file
        const std::string copy = path + ".bz2";
        std::uint64_t copySize = 0;
        switch (CheckCopy(m_dir + "/" + copy, digest, size, copySize))
        {
        case Copy::Missing:
            differences.push_back({"no served copy:", copy});
            break;
        case Copy::Differs:
            differences.push_back({"served copy differs:", copy});
            break;
        case Copy::Same:
        {
            // The client asks for as many bytes as the summary gives.
            const IcePatch2::LargeFileInfo* listed =
                m_read == FileSummary::ReadResult::Read ? m_summary.Find(path) : nullptr;
            if (listed && listed->size > 0 && static_cast<std::uint64_t>(listed->size) != copySize)
                differences.push_back({"summary out of date for", path});
            break;
        }
        }
    };
    check(ReleaseManifest::kFileName, ReleaseManifest::Sha256Of(m_manifestText), m_manifestText.size());
    for (const ReleaseManifest::Entry& entry : m_manifest.entries)
        if (!entry.directory)
            check(entry.path, entry.sha256, entry.size);
    return differences;
}
