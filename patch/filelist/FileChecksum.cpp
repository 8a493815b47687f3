#include "patch/filelist/FileChecksum.h"

#include "platform/Platform.h"

// Ice's own SHA-1: OpenSSL's on Linux, the system's CryptoAPI on Windows.
#include <Ice/SHA1.h>

#include <algorithm>

Ice::ByteSeq FileChecksum::Of(const std::string& file, const std::string& relativePath)
{
    IceInternal::SHA1 hasher;
    hasher.update(reinterpret_cast<const unsigned char*>(relativePath.data()), relativePath.size());
    std::size_t total = 0;
    const bool read = platform::ReadRegularFile(
        file,
        [&hasher, &total](const unsigned char* bytes, std::size_t size) {
            hasher.update(bytes, size);
            total += size;
        });
    // Whatever was hashed before a read failed is thrown away; the empty result equals no 20-byte
    // checksum, so a comparison with one fails.
    if (!read)
        return Ice::ByteSeq();

    // icepatch2calc's checksum of an empty file without a path.
    if (relativePath.empty() && total == 0)
        return Ice::ByteSeq(20, 0);
    Ice::ByteSeq digest;
    hasher.finalize(digest);
    return digest;
}

Ice::ByteSeq FileChecksum::OfContent(const std::string& relativePath, const std::string& content)
{
    return OfContent(relativePath, reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

Ice::ByteSeq FileChecksum::OfContent(const std::string& relativePath, const unsigned char* bytes, std::size_t size)
{
    Running checksum(relativePath);
    checksum.Add(bytes, size);
    return checksum.Finish();
}

struct FileChecksum::Running::Hasher
{
    IceInternal::SHA1 sha1;
};

FileChecksum::Running::Running(const std::string& relativePath) : m_hasher(new Hasher)
{
    m_hasher->sha1.update(reinterpret_cast<const unsigned char*>(relativePath.data()), relativePath.size());
}

FileChecksum::Running::~Running() = default;

void FileChecksum::Running::Add(const unsigned char* bytes, std::size_t size)
{
    // In pieces: the system's hash on Windows takes a 32-bit length.
    const std::size_t kPiece = 64 * 1024 * 1024;
    for (std::size_t at = 0; at < size; at += kPiece)
        m_hasher->sha1.update(bytes + at, std::min(kPiece, size - at));
}

Ice::ByteSeq FileChecksum::Running::Finish()
{
    Ice::ByteSeq digest;
    m_hasher->sha1.finalize(digest);
    return digest;
}
