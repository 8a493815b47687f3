// The list of files of one published version, as the patch client keeps it
// in <data directory>/IcePatch2.sum: one line a file, path (escaped as Ice
// escapes strings), TAB, checksum (40 hex digits: SHA-1 of the path followed
// by the file's bytes), TAB, compressed size (-1 for a directory), TAB,
// executable flag (0 or 1), newline. The client library's log of a run,
// IcePatch2.log, holds lines of the same form, each after '+' (written) or
// '-' (removed).
//
// The library trusts these files: an empty or overlong checksum crashes it,
// a bad escape or a cut line throws from deep inside it. So they are read
// here strictly first, and a file the library could not read safely is
// reported, not passed on.
//
// The client library appends the new entry of every updated file and keeps
// the old one beside it (it must not forget files that it may not remove).
// After a run the launcher writes the list that the server published
// instead, so each file has one entry, the one the server vouches for.
//
// Threads: one object is used by one thread at a time; the static readers
// keep no state and run on any thread (the file-list prefetch reads the
// summary on Ice's client thread pool).
#ifndef LAUNCHER_PATCH_FILESUMMARY_H
#define LAUNCHER_PATCH_FILESUMMARY_H

#include <IcePatch2/FileInfo.h>
#include <IcePatch2/FileServer.h>

#include <map>
#include <string>
#include <vector>

class FileSummary
{
public:
    // The summary and the library's log in `dataDir`.
    static std::string PathIn(const std::string& dataDir);
    static std::string LogPathIn(const std::string& dataDir);
    // The launcher's own log in `dataDir` (see StderrLog), and the older one.
    static std::string LauncherLogPathIn(const std::string& dataDir);
    static std::string OlderLauncherLogPathIn(const std::string& dataDir);

    // One change the log records.
    struct LogEntry
    {
        bool written = true; // '+'; false for '-'
        IcePatch2::LargeFileInfo info;
    };

    enum class ReadResult
    {
        Read,
        Missing,
        Damaged // what is wrong in `problem`
    };

    // Reads a summary file strictly: Damaged when any line is one the
    // library could not read safely (see ParseLine), when the last line is
    // cut, or when the file cannot be read.
    static ReadResult Read(const std::string& file, FileSummary& summary, std::string& problem);

    // Reads a log the same way, except that a cut last line (the library was
    // stopped while writing it) only ends the log. Entries in their order.
    static ReadResult ReadLog(const std::string& file, std::vector<LogEntry>& entries, std::string& problem);

    // Reads a summary file, keeping the lines that parse; for files this
    // launcher wrote itself.
    static FileSummary Load(const std::string& file);

    // One line without its newline, as the library reads it and would not
    // stumble: a path that unescapes to one that stays inside the data
    // directory (not absolute, no ".." component), exactly 40 hex digits, a
    // size of -1 or more, a flag of 0 or 1, no NUL byte, no absurd length.
    static bool ParseLine(const std::string& line, IcePatch2::LargeFileInfo& info, std::string& problem);
    // The line the library would write for `info`, newline included.
    static std::string FormatLine(const IcePatch2::LargeFileInfo& info);

    // Writes the summary whole or not at all (a new file, flushed, renamed
    // over the old one). False, with the reason, when it could not.
    bool Save(const std::string& file, std::string& error) const;
    bool Save(const std::string& file) const;

    // The server's lists of some partitions replace every entry of those
    // partitions (a file's partition is the first byte of its checksum).
    void ReplacePartitions(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions);
    // The same, moving the entries in and letting each list go as it is
    // taken: with 100,000 files a copy beside the lists is tens of megabytes.
    void ReplacePartitions(std::map<int, IcePatch2::LargeFileInfoSeq>&& partitions);

    // Entries of lists held elsewhere, by address: a first install names
    // every file, and a copy would hold each twice.
    using Entries = std::vector<const IcePatch2::LargeFileInfo*>;

    // The entries of the server's lists in `partitions` that this summary
    // does not hold as they are (content or executable flag): what a run
    // writes, sorted by path, one a path. They point into `partitions`,
    // which must outlive them unchanged.
    Entries Changes(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions) const;

    // Sorts `entries` by path and keeps one entry a path, the last of that
    // path given.
    static void SortByPathKeepingLast(Entries& entries);

    // Whether two entries name the same file as the launcher has it: path,
    // content (checksum), executable flag, and kind (a file or a directory).
    // The size is the compressed size, no property of the local file; only
    // its sign tells a directory. The one test of "already in place" for the
    // plan of a run, the record of an update, and the repair of a run that
    // broke off.
    static bool Same(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b);
    // The same, the executable flag aside: the patch library downloads a
    // file only when this differs, and sets a flag that changed alone.
    static bool SameContent(const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b);

    void Add(const IcePatch2::LargeFileInfo& info) { m_files[info.path] = info; }
    void Remove(const std::string& path) { m_files.erase(path); }

    // The entry of `path`, or nullptr.
    const IcePatch2::LargeFileInfo* Find(const std::string& path) const;
    // The entry of the file that this system opens for `path`: on Windows,
    // where letter case does not tell names apart, "UP.BAT" is "up.bat".
    // Looks at every entry there when `path` has none of its own.
    const IcePatch2::LargeFileInfo* FindOnThisSystem(const std::string& path) const;
    // Whether this system takes `a` and `b` for one file.
    static bool SameOnThisSystem(const std::string& a, const std::string& b);
    std::size_t Size() const { return m_files.size(); }
    // Every entry, by path.
    const std::map<std::string, IcePatch2::LargeFileInfo>& Files() const { return m_files; }

    // The checksums of the 256 partitions, as the server computes them for
    // this list: a partition's is the SHA-1 of its files' checksums, each
    // followed by the executable flag's byte, in the order of their paths (20
    // zero bytes when it is empty). With `partitions`, the server's lists of
    // those partitions stand in place of this list's entries there.
    IcePatch2::ByteSeqSeq PartitionChecksums(
        const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions = std::map<int, IcePatch2::LargeFileInfoSeq>()) const;
    // The version a server publishing that list names (its getChecksum()):
    // the SHA-1 of the partitions' checksums.
    static Ice::ByteSeq Version(const IcePatch2::ByteSeqSeq& partitionChecksums);

    // 40 lower-case hex digits.
    static std::string Hex(const Ice::ByteSeq& checksum);

    // Longer lines are taken for damage: no path of any file system comes
    // near it, even escaped.
    static const std::size_t kMaxLineLength;

private:
    void DropPartitions(const std::map<int, IcePatch2::LargeFileInfoSeq>& partitions);
    // Adds or replaces the entry of its path, moving it in.
    void Put(IcePatch2::LargeFileInfo&& info);

    std::map<std::string, IcePatch2::LargeFileInfo> m_files;
};

#endif
