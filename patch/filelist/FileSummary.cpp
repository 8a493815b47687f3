#include "patch/filelist/FileSummary.h"

#include "patch/filelist/OwnFiles.h"
#include "patch/filelist/ServerPath.h"

#include "platform/Platform.h"

#include <Ice/SHA1.h>
#include <IceUtil/Exception.h>
#include <IceUtil/StringUtil.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

const std::size_t FileSummary::kMaxLineLength = 64 * 1024;

namespace
{
// Takes both cases, though Hex() writes lower case; -1 marks any other character, as 0 is a
// digit's value.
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
        // The pair "1f" gives 1 * 16 + 15 = 31, so 40 digits make 20 bytes.
        checksum.push_back(static_cast<Ice::Byte>(high * 16 + low));
    }
    return true;
}

bool ParseSize(const std::string& text, Ice::Long& size)
{
    const std::string::size_type digits = (!text.empty() && text[0] == '-') ? 1 : 0;
    // A lone "-" or an empty text has no digits. At most 18 digits pass, which always fit in 64
    // bits, so stoll() below cannot throw.
    if (text.size() == digits || text.size() > digits + 18)
        return false;
    for (std::string::size_type i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    size = std::stoll(text);
    // A directory's "-1" passes; "-2" parses as a number but is refused here.
    return size >= -1;
}

// The whole file.
FileSummary::ReadResult ReadAll(const std::string& file, std::string& text, std::string& problem)
{
    // Looked at before it is opened, so a missing file, which callers treat as normal, is told
    // apart from a link or folder, which counts as damaged.
    const platform::EntryKind kind = platform::Examine(file);
    if (kind == platform::EntryKind::Missing)
        return FileSummary::ReadResult::Missing;
    if (kind != platform::EntryKind::File)
    {
        problem = "not a regular file";
        return FileSummary::ReadResult::Damaged;
    }
    std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad())
    {
        problem = "it cannot be read";
        return FileSummary::ReadResult::Damaged;
    }
    return FileSummary::ReadResult::Read;
}

std::string LineProblem(std::size_t number, const std::string& what)
{
    return "line " + std::to_string(number) + ": " + what;
}

// Reads `file` and hands each line, without its newline, to `take`, which
// says what is wrong with a line it cannot take. Damaged at the first such
// line, and at a last line cut short unless `cutEnds` (then that line only
// ends the file).
template <typename Take>
FileSummary::ReadResult ReadLines(const std::string& file, bool cutEnds, std::string& problem, Take take)
{
    std::string text;
    const FileSummary::ReadResult read = ReadAll(file, text, problem);
    if (read != FileSummary::ReadResult::Read)
        return read;
    std::size_t number = 0;
    // An empty file has no lines and reads as a valid empty list. The text "a\nb" gives the line
    // "a", then a rest without a newline, which is the cut line handled below.
    for (std::string::size_type start = 0; start < text.size();)
    {
        ++number;
        const std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
        {
            if (cutEnds)
                break;
            problem = LineProblem(number, "cut short");
            return FileSummary::ReadResult::Damaged;
        }
        std::string what;
        if (!take(text.substr(start, end - start), what))
        {
            problem = LineProblem(number, what);
            return FileSummary::ReadResult::Damaged;
        }
        start = end + 1;
    }
    return FileSummary::ReadResult::Read;
}
} // namespace

std::string FileSummary::PathIn(const std::string& dataDir)
{
    return dataDir + "/" + OwnFiles::kSummary;
}

std::string FileSummary::LogPathIn(const std::string& dataDir)
{
    return dataDir + "/" + OwnFiles::kLog;
}

std::string FileSummary::LauncherLogPathIn(const std::string& dataDir)
{
    return dataDir + "/" + OwnFiles::kLauncherLog;
}

std::string FileSummary::OlderLauncherLogPathIn(const std::string& dataDir)
{
    return dataDir + "/" + OwnFiles::kLauncherLog + ".1";
}

// Fills `info` field by field, so after false it may hold part of the line and must not be used.
bool FileSummary::ParseLine(const std::string& line, IcePatch2::LargeFileInfo& info, std::string& problem)
{
    if (line.size() > kMaxLineLength)
    {
        problem = "a line of " + std::to_string(line.size()) + " bytes";
        return false;
    }
    if (line.find('\0') != std::string::npos)
    {
        problem = "a NUL byte";
        return false;
    }
    std::string fields[4];
    std::string::size_type start = 0;
    for (int i = 0; i < 4; ++i)
    {
        const std::string::size_type tab = line.find('\t', start);
        // One test for both faults: each of the first three fields needs a tab after it, and the
        // fourth must have none. Two tabs fail at the third field, four tabs at the last.
        if ((i < 3) == (tab == std::string::npos))
        {
            problem = "not four fields";
            return false;
        }
        fields[i] = line.substr(start, i < 3 ? tab - start : std::string::npos);
        start = tab + 1;
    }
    // A line that ended in "\r\n" still carries the "\r" here, which would make the flag "1\r"
    // fail the check below.
    if (!fields[3].empty() && fields[3].back() == '\r')
        fields[3].pop_back();

    try
    {
        // Unescaped only after the split, so an escaped tab in a name does not count as a
        // separator, and before the path check, which must see the name as it will be used.
        info.path = IceUtilInternal::unescapeString(fields[0], 0, fields[0].size(), "");
    }
    catch (const IceUtil::IllegalArgumentException&)
    {
        problem = "a bad escape in a path";
        return false;
    }
    // Names a server would not send (a backslash, a colon) are the player's
    // own files, listed by a checksum run, and fine where they stay names.
    if (!(platform::UsesWindowsPaths() ? ServerPath::IsSafe(info.path) : ServerPath::StaysInside(info.path)))
    {
        problem = "a path outside the data directory";
        return false;
    }
    if (!ParseChecksum(fields[1], info.checksum))
    {
        problem = "a checksum that is not 40 hex digits";
        return false;
    }
    if (!ParseSize(fields[2], info.size))
    {
        problem = "a size that is not a number of -1 or more";
        return false;
    }
    if (fields[3] != "0" && fields[3] != "1")
    {
        problem = "a flag that is neither 0 nor 1";
        return false;
    }
    info.executable = fields[3] == "1";
    return true;
}

std::string FileSummary::FormatLine(const IcePatch2::LargeFileInfo& info)
{
    // Escaping keeps a tab or newline in a name from breaking the line into more fields or lines;
    // ParseLine() undoes it.
    return IceUtilInternal::escapeString(info.path, "", IceUtilInternal::Compat) + '\t' + Hex(info.checksum) + '\t' +
           std::to_string(info.size) + '\t' + (info.executable ? '1' : '0') + '\n';
}

FileSummary::ReadResult FileSummary::Read(const std::string& file, FileSummary& summary, std::string& problem)
{
    // On Damaged the entries before the bad line stay in `summary`, so callers go by the result.
    summary.m_files.clear();
    return ReadLines(file, false, problem, [&summary](const std::string& line, std::string& what) {
        IcePatch2::LargeFileInfo info;
        if (!ParseLine(line, info, what))
            return false;
        // A path listed twice keeps its later line.
        summary.Put(std::move(info));
        return true;
    });
}

FileSummary::ReadResult FileSummary::ReadLog(const std::string& file, std::vector<LogEntry>& entries,
                                             std::string& problem)
{
    entries.clear();
    // A cut last line: the library was stopped in the middle of it.
    return ReadLines(file, true, problem, [&entries](const std::string& line, std::string& what) {
        const char sign = line[0]; // '\0' for an empty line
        if (sign != '+' && sign != '-')
        {
            what = "neither '+' nor '-'";
            return false;
        }
        LogEntry entry;
        if (!ParseLine(line.substr(1), entry.info, what))
            return false;
        entry.written = sign == '+';
        // Kept in the log's order, repeats included: a path may be written and later removed, and
        // DataDirectory::FoldLog() takes the entries one after another.
        entries.push_back(entry);
        return true;
    });
}

// The lenient counterpart of Read(): a line that does not parse is skipped, a last line without a
// newline still counts, and a file that cannot be opened gives an empty summary.
FileSummary FileSummary::Load(const std::string& file)
{
    FileSummary summary;
    std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        IcePatch2::LargeFileInfo info;
        std::string ignored;
        if (ParseLine(line, info, ignored))
            summary.Put(std::move(info));
    }
    return summary;
}

bool FileSummary::Save(const std::string& file, std::string& error) const
{
    // Room for the whole text at once: grown by doubling, it would take
    // up to three times its size on the way, for a summary of 100,000 files.
    std::size_t size = 0;
    for (const auto& entry : m_files)
        size += entry.first.size() + 64; // a few escapes, the checksum, size, flag and tabs
    std::string text;
    text.reserve(size);
    for (const auto& entry : m_files)
        text += FormatLine(entry.second);
    return platform::ReplaceFile(file, text, error);
}

bool FileSummary::Save(const std::string& file) const
{
    std::string ignored;
    return Save(file, ignored);
}

void FileSummary::Put(IcePatch2::LargeFileInfo&& info)
{
    std::string path = info.path; // the key, before the entry moves
    m_files.insert_or_assign(std::move(path), std::move(info));
}

void FileSummary::DropPartitions(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions)
{
    for (auto entry = m_files.begin(); entry != m_files.end();)
    {
        // The first byte of the checksum is the partition's number: one that starts with 1f
        // belongs to partition 31. An entry without a checksum belongs to none and stays.
        const Ice::ByteSeq& checksum = entry->second.checksum;
        if (!checksum.empty() && partitions.count(checksum[0]))
            entry = m_files.erase(entry);
        else
            ++entry;
    }
}

void FileSummary::ReplacePartitions(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions)
{
    // Dropping comes first, or it would take out the new entries of the same partitions too. It
    // also clears files the server no longer lists there. A file that moved here from a partition
    // not being replaced has its old entry overwritten by path.
    DropPartitions(partitions);
    for (const auto& partition : partitions)
        for (const IcePatch2::LargeFileInfo& info : partition.second)
            m_files[info.path] = info;
}

void FileSummary::ReplacePartitions(std::map<int, IcePatch2::LargeFileInfoSeq>&& partitions)
{
    DropPartitions(partitions);
    for (auto& partition : partitions)
    {
        for (IcePatch2::LargeFileInfo& info : partition.second)
            Put(std::move(info));
        // Swapping with an empty sequence frees the memory at once, where clear() would keep it,
        // so the old and new lists do not both stay whole until the end.
        IcePatch2::LargeFileInfoSeq().swap(partition.second);
    }
    partitions.clear();
}

// Lists only what is new or different on the server; local files that the server does not have are
// not reported. The result points into `partitions`, which must stay alive and unchanged while it
// is used.
FileSummary::Entries FileSummary::Changes(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions) const
{
    Entries changed;
    for (const auto& partition : partitions)
    {
        for (const IcePatch2::LargeFileInfo& served : partition.second)
        {
            const IcePatch2::LargeFileInfo* local = Find(served.path);
            if (!local || !Same(*local, served))
                changed.push_back(&served);
        }
    }
    // The entries were gathered partition by partition, that is by checksum; DownloadCheck's
    // binary search needs them by path, one a path.
    SortByPathKeepingLast(changed);
    changed.shrink_to_fit();
    return changed;
}

void FileSummary::SortByPathKeepingLast(Entries& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IcePatch2::LargeFileInfo* a, const IcePatch2::LargeFileInfo* b) { return a->path < b->path; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        if (i + 1 < entries.size() && entries[i + 1]->path == entries[i]->path)
            continue;
        // Compacts in place: `kept` never passes `i`, so no entry is overwritten before it is
        // read. For a, b, b, c the first b is skipped and `kept` ends at 3.
        entries[kept++] = entries[i];
    }
    entries.resize(kept);
}

bool FileSummary::Same(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b)
{
    return SameContent(a, b) && a.executable == b.executable;
}

bool FileSummary::SameContent(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b)
{
    // Sizes count only by sign, which tells a directory from a file; between two files the
    // checksum decides, so sizes of 10 and 12 with equal checksums are still the same content.
    return a.path == b.path && a.checksum == b.checksum && (a.size < 0) == (b.size < 0);
}

const IcePatch2::LargeFileInfo* FileSummary::Find(const std::string& path) const
{
    const auto entry = m_files.find(path);
    // The pointer leads into m_files: it is not to be used once the entry is removed or the
    // summary is gone.
    return entry == m_files.end() ? nullptr : &entry->second;
}

const IcePatch2::LargeFileInfo* FileSummary::FindOnThisSystem(const std::string& path) const
{
    if (const IcePatch2::LargeFileInfo* own = Find(path))
        return own;
    if (!platform::UsesWindowsPaths())
        return nullptr;
    for (const auto& entry : m_files)
        if (SameOnThisSystem(entry.first, path))
            return &entry.second;
    return nullptr;
}

bool FileSummary::SameOnThisSystem(const std::string& a, const std::string& b)
{
    return a == b || (platform::UsesWindowsPaths() && ServerPath::WindowsCase(a) == ServerPath::WindowsCase(b));
}

std::string FileSummary::Hex(const Ice::ByteSeq& checksum)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const Ice::Byte byte : checksum)
    {
        // High half first, the order ParseChecksum() reads: 31 becomes "1f".
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

IcePatch2::ByteSeqSeq FileSummary::PartitionChecksums(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions) const
{
    std::vector<std::vector<unsigned char>> joined(256);
    const auto join = [&joined](int partition, const IcePatch2::LargeFileInfo& file) {
        std::vector<unsigned char>& bytes = joined[partition];
        bytes.insert(bytes.end(), file.checksum.begin(), file.checksum.end());
        bytes.push_back(file.executable ? 1 : 0);
    };
    // Entries by path: within each partition, the server's order.
    for (const auto& entry : m_files)
        if (entry.second.checksum.size() == 20 && !partitions.count(entry.second.checksum[0]))
            join(entry.second.checksum[0], entry.second);
    for (const auto& partition : partitions)
    {
        if (partition.first < 0 || partition.first >= 256)
            continue;
        std::vector<const IcePatch2::LargeFileInfo*> files;
        for (const IcePatch2::LargeFileInfo& file : partition.second)
            if (file.checksum.size() == 20)
                files.push_back(&file);
        std::sort(files.begin(), files.end(), [](const IcePatch2::LargeFileInfo* a, const IcePatch2::LargeFileInfo* b) {
            return a->path < b->path;
        });
        for (const IcePatch2::LargeFileInfo* file : files)
            join(partition.first, *file);
    }
    IcePatch2::ByteSeqSeq checksums(256);
    for (std::size_t partition = 0; partition < joined.size(); ++partition)
    {
        if (joined[partition].empty())
            checksums[partition] = Ice::ByteSeq(20, 0);
        else
            IceInternal::sha1(joined[partition].data(), joined[partition].size(), checksums[partition]);
    }
    return checksums;
}

Ice::ByteSeq FileSummary::Version(const IcePatch2::ByteSeqSeq& partitionChecksums)
{
    std::vector<unsigned char> joined;
    for (const Ice::ByteSeq& checksum : partitionChecksums)
        joined.insert(joined.end(), checksum.begin(), checksum.end());
    Ice::ByteSeq digest;
    IceInternal::sha1(joined.data(), joined.size(), digest);
    return digest;
}
