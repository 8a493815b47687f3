/*
 * Keeps the highest release installed per key in one small text file and reads it back as a lower
 * bound. Floor and Record both start from Load, which turns the lines into a map by key text;
 * Record and FirstToldStale replace the file as a whole. Nothing but the path is held between
 * calls, so each call works from what is on disk.
 */
#include "patch/release/ReleaseRecord.h"

#include "patch/filelist/OwnFiles.h"

#include "platform/Platform.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace
{
bool IsNumber(const std::string& text)
{
    // At most 19 digits: the largest, 9999999999999999999, is below 2^64, so std::stoull in Load
    // cannot run out of range and throw.
    return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsDigest(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
} // namespace

ReleaseRecord::ReleaseRecord(const std::string& dataDir) : m_path(dataDir + "/" + OwnFiles::kReleaseRecord) {}

std::map<std::string, ReleaseRecord::Installed> ReleaseRecord::Load() const
{
    std::map<std::string, Installed> releases;
    std::ifstream in(m_path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string keyText, number, digest, more;
        fields >> keyText >> number >> digest >> more;
        ReleaseManifest::PublicKey key;
        // A "stale N" line is passed over here too, as its first word is no key. A line without a
        // digest counts, one with a fourth field does not.
        if (!ReleaseManifest::DecodePublicKey(keyText, key) || !IsNumber(number) || !more.empty() ||
            (!digest.empty() && !IsDigest(digest)))
            continue;
        // With a key on two lines the higher release wins; at equal numbers, the later line.
        Installed& highest = releases[keyText];
        const std::uint64_t release = std::stoull(number);
        if (release >= highest.release)
            highest = {release, digest};
    }
    return releases;
}

ReleaseRecord::Installed ReleaseRecord::Floor(const std::vector<ReleaseManifest::PublicKey>& keys) const
{
    const std::map<std::string, Installed> releases = Load();
    Installed floor;
    for (const ReleaseManifest::PublicKey& key : keys)
    {
        const auto found = releases.find(ReleaseManifest::Encode(key.data(), key.size()));
        // Strictly greater: when two keys have the same release, the digest of the one earlier in
        // `keys` stays.
        if (found != releases.end() && found->second.release > floor.release)
            floor = found->second;
    }
    return floor;
}

bool ReleaseRecord::Record(const ReleaseManifest::PublicKey& key, std::uint64_t release, const std::string& digest,
                           std::string& error) const
{
    std::map<std::string, Installed> releases = Load();
    Installed& highest = releases[ReleaseManifest::Encode(key.data(), key.size())];
    if (highest.release > release || (highest.release == release && highest.digest == digest))
        return true;
    highest = {release, digest};
    std::ostringstream text;
    // Written from what Load could read: stale notes and unreadable lines drop out here, while
    // keys no longer trusted keep their lines.
    for (const auto& [name, installed] : releases)
        text << name << ' ' << installed.release << (installed.digest.empty() ? "" : " " + installed.digest) << '\n';
    return platform::ReplaceFile(m_path, text.str(), error);
}

bool ReleaseRecord::FirstToldStale(std::uint64_t release, std::string& error) const
{
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The LF at its end makes this match whole lines only: "stale 1" is not found in "stale 12".
    const std::string line = "stale " + std::to_string(release) + "\n";
    const std::string old = text.str();
    if (old.find(line) == 0 || old.find("\n" + line) != std::string::npos)
        return false;
    // The notes of older releases go: one was told, and this one is newer.
    std::istringstream lines(old);
    std::string kept;
    for (std::string each; std::getline(lines, each);)
        if (each.rfind("stale ", 0) != 0)
            kept += each + "\n";
    platform::ReplaceFile(m_path, kept + line, error);
    return true;
}

bool ReleaseRecord::Exists() const
{
    return platform::Examine(m_path) != platform::EntryKind::Missing;
}
