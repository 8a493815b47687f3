#include "patch/filelist/FileChecksum.h"

#include "platform/Platform.h"

// Ice's own SHA-1: OpenSSL's on Linux, the system's CryptoAPI on Windows.
#include <Ice/SHA1.h>

#include <filesystem>
#include <fstream>

Ice::ByteSeq FileChecksum::Of(const std::string& file, const std::string& relativePath)
{
    if (platform::Examine(file) != platform::EntryKind::File)
        return Ice::ByteSeq();
    std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
    if (!in)
        return Ice::ByteSeq();

    IceInternal::SHA1 hasher;
    hasher.update(reinterpret_cast<const unsigned char*>(relativePath.data()), relativePath.size());

    char buffer[256 * 1024];
    std::streamsize total = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        hasher.update(reinterpret_cast<const unsigned char*>(buffer), static_cast<size_t>(in.gcount()));
        total += in.gcount();
    }
    if (in.bad())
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
