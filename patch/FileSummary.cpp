/*
 * Converts the summary between its tab-separated text and a map keyed by path, which the other
 * methods search and edit. Load passes each line to ParseLine, which leaves the checksum to
 * ParseChecksum; Save writes the same four fields in path order, with Hex as the reverse of
 * ParseChecksum.
 */
#include "patch/FileSummary.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace
{
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, so "a3" gives 10 * 16 + 3 = 163 and 40 digits give 20 bytes. On false,
// `checksum` may be partly filled.
bool ParseChecksum(const std::string& hex, Ice::ByteSeq& checksum)
{
    if (hex.size() != 40)
        return false;
    checksum.clear();
    for (std::string::size_type i = 0; i < hex.size(); i += 2)
    {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        checksum.push_back(static_cast<Ice::Byte>(high * 16 + low));
    }
    return true;
}

bool ParseLine(const std::string& line, IcePatch2::LargeFileInfo& info)
{
    std::istringstream fields(line);
    std::string path, hex, size, executable;
    // The last getline fails when nothing follows the third tab, so a line without an executable
    // flag is refused.
    if (!std::getline(fields, path, '\t') || !std::getline(fields, hex, '\t') || !std::getline(fields, size, '\t') ||
        !std::getline(fields, executable))
        return false;
    if (path.empty() || !ParseChecksum(hex, info.checksum))
        return false;
    try
    {
        std::size_t used = 0;
        info.size = std::stoll(size, &used);
        // stoll stops at the first character that is no digit: "12x" uses 2 of 3 characters and is
        // refused. Empty or out-of-range text throws instead.
        if (used != size.size())
            return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
    info.path = path;
    info.executable = executable == "1";
    return true;
}
} // namespace

std::string FileSummary::PathIn(const std::string& dataDir)
{
    return dataDir + "/IcePatch2.sum";
}

// A file that cannot be opened gives an empty summary.
FileSummary FileSummary::Load(const std::string& file)
{
    FileSummary summary;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        // The stream is binary, so a CRLF line still carries its '\r', which would spoil the
        // executable flag.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        IcePatch2::LargeFileInfo info;
        if (ParseLine(line, info))
            summary.m_files[info.path] = info;
    }
    return summary;
}

bool FileSummary::Save(const std::string& file) const
{
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& entry : m_files)
        {
            const IcePatch2::LargeFileInfo& info = entry.second;
            out << info.path << '\t' << Hex(info.checksum) << '\t' << info.size << '\t' << (info.executable ? 1 : 0)
                << '\n';
        }
        // Forces buffered bytes out, so that a full disk shows in the test below and not after the
        // rename.
        out.flush();
        if (!out)
        {
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// A partition given with an empty list loses all its entries. Entries with an empty checksum
// belong to no partition and are not erased here.
void FileSummary::ReplacePartitions(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions)
{
    for (auto entry = m_files.begin(); entry != m_files.end();)
    {
        const Ice::ByteSeq& checksum = entry->second.checksum;
        if (!checksum.empty() && partitions.count(checksum[0]))
            entry = m_files.erase(entry);
        else
            ++entry;
    }
    // Runs after the erasing, or the new entries would be erased as well. Assigning by path also
    // replaces an old entry from a partition not given, as when a file's first checksum byte went
    // from 0x12 to 0xa3.
    for (const auto& partition : partitions)
        for (const IcePatch2::LargeFileInfo& info : partition.second)
            m_files[info.path] = info;
}

// The pointer leads into the map, so it must not be used once the entry is erased or the summary
// is gone.
const IcePatch2::LargeFileInfo* FileSummary::Find(const std::string& path) const
{
    const auto entry = m_files.find(path);
    return entry == m_files.end() ? nullptr : &entry->second;
}

std::string FileSummary::Hex(const Ice::ByteSeq& checksum)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const Ice::Byte byte : checksum)
    {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}
