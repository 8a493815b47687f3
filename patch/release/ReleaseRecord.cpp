/*
 * Keeps one number per key text in a small file and reads that file afresh on each lookup or
 * update, so an object holds nothing but the path. Both go through the same parser, and an update
 * replaces the whole file with what that parser understood plus the one raised number.
 */
#include "patch/release/ReleaseRecord.h"

#include "patch/filelist/OwnFiles.h"

#include "platform/Platform.h"

#include <algorithm>
#include <fstream>
#include <sstream>


ReleaseRecord::ReleaseRecord(const std::string& dataDir) : m_path(dataDir + "/" + OwnFiles::kReleaseRecord) {}

std::map<std::string, std::uint64_t> ReleaseRecord::Load() const
{
    std::map<std::string, std::uint64_t> releases;
    std::ifstream in(m_path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        const std::string::size_type blank = line.find(' ');
        ReleaseManifest::PublicKey key;
        const std::string number = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        // At most 19 digits: even 9999999999999999999 fits in 64 bits, so stoull below cannot
        // overflow and throw.
        if (blank == std::string::npos || !ReleaseManifest::DecodePublicKey(line.substr(0, blank), key) ||
            number.empty() || number.size() > 19 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A key listed twice keeps its larger number: 5 and then 3 gives 5.
        std::uint64_t& highest = releases[line.substr(0, blank)];
        highest = std::max<std::uint64_t>(highest, std::stoull(number));
    }
    return releases;
}

std::uint64_t ReleaseRecord::Highest(const ReleaseManifest::PublicKey& key) const
{
    const std::map<std::string, std::uint64_t> releases = Load();
    const auto found = releases.find(ReleaseManifest::Encode(key.data(), key.size()));
    return found == releases.end() ? 0 : found->second;
}

bool ReleaseRecord::Record(const ReleaseManifest::PublicKey& key, std::uint64_t release, std::string& error) const
{
    std::map<std::string, std::uint64_t> releases = Load();
    std::uint64_t& highest = releases[ReleaseManifest::Encode(key.data(), key.size())];
    // A key not yet in the map starts at 0 here. An equal or higher number leaves the file
    // untouched.
    if (highest >= release)
        return true;
    highest = release;
    std::ostringstream text;
    for (const auto& [name, number] : releases)
        text << name << ' ' << number << '\n';

    return platform::ReplaceFile(m_path, text.str(), error);
}
