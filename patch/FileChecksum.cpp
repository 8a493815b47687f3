/*
 * Computes the SHA-1 of a file's relative path followed by its bytes, reading in blocks so that
 * large files are not held in memory. Failures give an empty sequence instead of an exception, so
 * a caller can simply compare.
 */
#include "patch/FileChecksum.h"

#include "platform/Platform.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

Ice::ByteSeq FileChecksum::Of(const std::string& file, const std::string& relativePath)
{
    if (platform::Examine(file) != platform::EntryKind::File)
        return Ice::ByteSeq();
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Ice::ByteSeq();

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        return Ice::ByteSeq();
    EVP_DigestUpdate(context.get(), relativePath.data(), relativePath.size());

    char buffer[256 * 1024];
    std::streamsize total = 0;
    // The last, short block makes read() fail but still counts through gcount(): 300 KiB comes as
    // 262144 bytes, then 45056.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(in.gcount()));
        total += in.gcount();
    }
    // Reaching the end sets failbit too, so only badbit tells a read error.
    if (in.bad())
        return Ice::ByteSeq();

    // icepatch2calc's checksum of an empty file without a path.
    if (relativePath.empty() && total == 0)
        return Ice::ByteSeq(20, 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return Ice::ByteSeq();
    return Ice::ByteSeq(digest, digest + length);
}
