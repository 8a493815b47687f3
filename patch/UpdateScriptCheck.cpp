/*
 * Decides whether an update script may start by comparing it with the summary of published files.
 * Check goes from the cheapest test to the dearest: the kind of file, its place in the data
 * directory, its entry in the summary, and last its checksum. StartIfPublished starts the script
 * only on Published and otherwise prints the reason from Describe, if there is one.
 */
#include "patch/UpdateScriptCheck.h"

#include "patch/FileSummary.h"
#include "platform/Platform.h"

#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

namespace fs = std::filesystem;

namespace
{
// `script`'s path relative to `dataDir` ('/'-separated, as the summary
// spells it), or "" when it lies outside.
std::string RelativeToDataDir(const std::string& script, const std::string& dataDir)
{
    std::error_code error;
    // Both paths are resolved through links and "..", so the comparison sees real locations.
    // canonical fails for a path that does not exist, which counts as outside.
    const fs::path base = fs::canonical(dataDir, error);
    if (error)
        return std::string();
    const fs::path file = fs::canonical(script, error);
    if (error)
        return std::string();

    // With base /d, /d/sub/x gives sub/x, while /e/x gives ../e/x and is refused, as is the base
    // itself.
    const fs::path relative = file.lexically_relative(base);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::string();
    return relative.generic_string();
}

bool EqualHex(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
} // namespace

UpdateScriptCheck::Result UpdateScriptCheck::Check(const std::string& script, const std::string& dataDir,
                                                   const FileSummary& published)
{
    std::error_code error;
    // symlink_status does not follow a link, so a link to a regular file is still seen as a link
    // and refused.
    const fs::file_status status = fs::symlink_status(script, error);
    if (error || !fs::exists(status))
        return Result::Missing;
    if (!fs::is_regular_file(status))
        return Result::OutsideData; // a link or a directory is nothing the server published

    const std::string relative = RelativeToDataDir(script, dataDir);
    if (relative.empty())
        return Result::OutsideData;

    const IcePatch2::LargeFileInfo* entry = published.Find(relative);
    if (!entry)
        return Result::NotPublished;

    // The relative path goes into the digest, so it must be spelled as in the summary; the same
    // bytes under another name do not match.
    const std::string actual = Checksum(script, relative);
    // An empty checksum means the file could not be read or hashed, and counts as a mismatch.
    return (!actual.empty() && EqualHex(actual, FileSummary::Hex(entry->checksum))) ? Result::Published
                                                                                     : Result::Mismatch;
}

bool UpdateScriptCheck::StartIfPublished(const std::string& script, const std::string& dataDir,
                                         const FileSummary& published)
{
    const Result result = Check(script, dataDir, published);
    if (result == Result::Published)
        return platform::StartUpdateScript(script);
    if (result != Result::Missing)
        std::cerr << Describe(result, script) << std::endl;
    return false;
}

std::string UpdateScriptCheck::Describe(Result result, const std::string& script)
{
    switch (result)
    {
    case Result::Published:
    case Result::Missing:
        return std::string();
    case Result::OutsideData:
        return "Not starting " + script + ": it is not a regular file inside the data directory.";
    case Result::NotPublished:
        return "Not starting " + script + ": the patch server did not publish it.";
    case Result::Mismatch:
        return "Not starting " + script + ": its content differs from what the patch server published.";
    }
    return std::string();
}

std::string UpdateScriptCheck::Checksum(const std::string& file, const std::string& relativePath)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::string();

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        return std::string();
    // The path is hashed before the content, in the order the published checksums use.
    EVP_DigestUpdate(context.get(), relativePath.data(), relativePath.size());

    char buffer[64 * 1024];
    // The last, partial read fails but still leaves bytes: 100000 bytes come as 65536 and then
    // 34464, which gcount lets through.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(in.gcount()));
    // Reaching the end does not set the bad state, so only a real read error discards the digest.
    if (in.bad())
        return std::string();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::string();

    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0x3f becomes "3f", and the 20 bytes of SHA-1
    // make 40 digits.
    for (unsigned int i = 0; i < length; ++i)
    {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}
