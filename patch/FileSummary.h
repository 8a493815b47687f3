// The list of files of one published version, as the patch client keeps it
// in <data directory>/IcePatch2.sum: one line a file, path, TAB, checksum
// (40 hex digits: SHA-1 of the path followed by the file's bytes), TAB,
// compressed size (-1 for a directory), TAB, executable flag.
//
// The client library appends the new entry of every updated file and keeps
// the old one beside it (it must not forget files that it may not remove).
// After a run the launcher writes the list that the server published
// instead, so each file has one entry, the one the server vouches for.
#ifndef LAUNCHER_PATCH_FILESUMMARY_H
#define LAUNCHER_PATCH_FILESUMMARY_H

#include <IcePatch2/FileInfo.h>

#include <map>
#include <string>

class FileSummary
{
public:
    // The summary file of `dataDir`.
    static std::string PathIn(const std::string& dataDir);

    // Reads a summary file; lines that do not parse are skipped. A path
    // listed more than once keeps its last entry.
    static FileSummary Load(const std::string& file);

    // Writes the summary whole or not at all (a new file renamed over the
    // old one). False when it could not be written.
    bool Save(const std::string& file) const;

    // The server's lists of some partitions replace every entry of those
    // partitions (a file's partition is the first byte of its checksum).
    void ReplacePartitions(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions);

    // The entry of `path`, or nullptr.
    const IcePatch2::LargeFileInfo* Find(const std::string& path) const;
    std::size_t Size() const { return m_files.size(); }
    // Every entry, by path.
    const std::map<std::string, IcePatch2::LargeFileInfo>& Files() const { return m_files; }

    // 40 lower-case hex digits.
    static std::string Hex(const Ice::ByteSeq& checksum);

private:
    std::map<std::string, IcePatch2::LargeFileInfo> m_files;
};

#endif
