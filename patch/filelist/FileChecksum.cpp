/*
 * Computes SHA-1 over a path followed by a file's bytes, fed in pieces from the disk or at once
 * from a string. Path and bytes go into the hasher in the same order either way, since another
 * order would give another digest.
 */
#include "patch/filelist/FileChecksum.h"

#include "platform/Platform.h"

// Ice's own SHA-1: OpenSSL's on Linux, the system's CryptoAPI on Windows.
#include <Ice/SHA1.h>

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
    IceInternal::SHA1 hasher;
    hasher.update(reinterpret_cast<const unsigned char*>(relativePath.data()), relativePath.size());
    hasher.update(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    Ice::ByteSeq digest;
    hasher.finalize(digest);
    return digest;
}
