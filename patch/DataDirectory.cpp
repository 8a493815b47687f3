/*
 * Prepares the local data directory for an update and guards what the update may write there. Open
 * creates and locks the directory, and Repair then folds the log of an earlier run into the
 * summary and deletes that log. RefuseLinks and Refuse look at the tree without changing it and
 * throw InTheWay, carrying the path relative to the directory, at the first entry that stands in
 * the way. The judgement on a single entry sits in RefuseEntry, which both Repair and Refuse use.
 */
#include "patch/DataDirectory.h"

#include "patch/FileChecksum.h"
#include "patch/FileSummary.h"
#include "platform/Platform.h"

#include <filesystem>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;

namespace
{
std::string Describe(const std::string& path, bool link)
{
    return link ? "`" + path + "' in the data directory is a link, which the update does not write through"
                : "`" + path + "' in the data directory is in the way of the update (a folder where a file goes, "
                               "or something else where a folder goes)";
}

// Whether what stands at a path lets a file (or a directory) be written there.
void RefuseEntry(platform::EntryKind kind, const std::string& relative, bool directory)
{
    // A link is refused whichever kind is wanted, because a write would land at its target. The
    // cases that break are mismatches, such as a directory where a file goes, and reach the throw
    // below the switch.
    switch (kind)
    {
    case platform::EntryKind::Missing:
        return;
    case platform::EntryKind::Link:
        throw DataDirectory::InTheWay(relative, true);
    case platform::EntryKind::Directory:
        if (directory)
            return;
        break;
    case platform::EntryKind::File:
        if (!directory)
            return;
        break;
    case platform::EntryKind::Other:
        break;
    }
    throw DataDirectory::InTheWay(relative, false);
}

// Whether a file the log records as written is on the disk as recorded.
bool OnDiskAsRecorded(const std::string& dataDir, const IcePatch2::LargeFileInfo& info)
{
    const std::string file = dataDir + "/" + info.path;
    // A negative size marks a directory, which has no bytes to checksum.
    if (info.size < 0)
        return platform::Examine(file) == platform::EntryKind::Directory;
    // The recorded size is the compressed one, so it cannot be held against the file's length. A
    // file that cannot be read gives an empty checksum, which differs from any recorded 20 bytes
    // and so counts as not on the disk.
    return FileChecksum::Of(file, info.path) == info.checksum;
}
} // namespace

DataDirectory::InTheWay::InTheWay(const std::string& path, bool link)
    : std::runtime_error(Describe(path, link)), m_path(path), m_link(link)
{
}

DataDirectory::DataDirectory(const std::string& path) : m_path(path)
{
}

DataDirectory::Status DataDirectory::Open(std::string& problem)
{
    std::error_code error;
    // A link in place of the whole directory is the player's choice of
    // where it lives, and is followed.
    fs::create_directories(fs::u8path(m_path), error);
    if (error || !fs::is_directory(fs::u8path(m_path)))
    {
        problem = "cannot create the data directory `" + m_path + "': " +
                  (error ? error.message() : std::string("something else has that name"));
        return Status::NotWritable;
    }
    // On Failed, `problem` keeps what LockDirectory left in it, while Busy replaces it with a
    // message of its own.
    switch (platform::LockDirectory(m_path, problem))
    {
    case platform::LockResult::Held:
        return Status::Ready;
    case platform::LockResult::Busy:
        problem = "another launcher is updating `" + m_path + "' right now";
        return Status::Busy;
    case platform::LockResult::Failed:
        break;
    }
    return Status::NotWritable;
}

// Throws InTheWay when a link or a folder has the name of the summary or the log, and
// runtime_error when the summary cannot be saved or the log cannot be removed.
void DataDirectory::Repair()
{
    const std::string summaryFile = FileSummary::PathIn(m_path);
    const std::string logFile = FileSummary::LogPathIn(m_path);
    // The substr drops the directory and its slash: with m_path "data", "data/IcePatch2.sum" is
    // cut at 5 and reported as "IcePatch2.sum".
    for (const std::string& file : {summaryFile, logFile})
        RefuseEntry(platform::Examine(file), file.substr(m_path.size() + 1), false);

    FileSummary summary;
    std::string problem;
    const FileSummary::ReadResult read = FileSummary::Read(summaryFile, summary, problem);
    const bool haveSummary = read == FileSummary::ReadResult::Read;
    if (read == FileSummary::ReadResult::Damaged)
    {
        std::error_code ignored;
        fs::remove(fs::u8path(summaryFile), ignored);
        std::cerr << "Ignoring the damaged file list `" << summaryFile << "' (" << problem
                  << "): the local files are checksummed instead." << std::endl;
    }

    std::vector<FileSummary::LogEntry> entries;
    const FileSummary::ReadResult logRead = FileSummary::ReadLog(logFile, entries, problem);
    if (logRead == FileSummary::ReadResult::Missing)
        return;
    if (logRead == FileSummary::ReadResult::Damaged)
        std::cerr << "Ignoring the damaged log `" << logFile << "' (" << problem
                  << "): the files it names are fetched again." << std::endl;
    // Without a summary the library checksums every local file, which the
    // log cannot add to.
    else if (haveSummary)
    {
        // Counts files logged as written that do not match the disk. The summary is not touched
        // for them, so it never claims content that is not there.
        std::size_t dropped = 0;
        for (const FileSummary::LogEntry& entry : entries)
        {
            if (!entry.written)
            {
                // An entry that is not `written` records a removal. It counts only if the path is
                // really gone; otherwise the file is still there and keeps its entry.
                if (platform::Examine(m_path + "/" + entry.info.path) == platform::EntryKind::Missing)
                    summary.Remove(entry.info.path);
            }
            else if (OnDiskAsRecorded(m_path, entry.info))
                summary.Add(entry.info);
            else
                ++dropped;
        }
        std::string error;
        // Saving comes before the log is removed: if the save fails or the run stops here, the log
        // is still there for the next Repair.
        if (!summary.Save(summaryFile, error))
            throw std::runtime_error(error);
        if (dropped > 0)
            std::cerr << dropped << " file(s) that an earlier update left unfinished are fetched again." << std::endl;
    }
    std::error_code error;
    // Also reached for a damaged log and when there is no summary to merge into. A log left behind
    // would be applied again by the next run, so failing to remove it is an error.
    fs::remove(fs::u8path(logFile), error);
    if (error)
        throw std::runtime_error("cannot remove `" + logFile + "': " + error.message());
}

bool DataDirectory::HasSummary() const
{
    return platform::Examine(FileSummary::PathIn(m_path)) == platform::EntryKind::File;
}

void DataDirectory::RefuseLinks() const
{
    std::error_code error;
    // Links to directories are not followed by default, so the walk meets the link itself and does
    // not wander outside the tree.
    fs::recursive_directory_iterator entry(fs::u8path(m_path), fs::directory_options::skip_permission_denied, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error))
    {
        if (platform::Examine(entry->path().u8string()) == platform::EntryKind::Link)
            throw InTheWay(entry->path().lexically_relative(fs::u8path(m_path)).generic_u8string(), true);
    }
}

// Checks each leading part of the path in turn: for "a/b/c.txt", "a" and "a/b" must be directories
// or missing, and the whole path must suit the entry's own kind.
void DataDirectory::Refuse(const IcePatch2::LargeFileInfo& info) const
{
    // The data directory itself, which Open lets be a link.
    if (info.path == ".")
        return;
    const bool directory = info.size < 0;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type slash = info.path.find('/', start);
        // Without a further slash, npos makes this the whole path.
        const std::string relative = info.path.substr(0, slash);
        const platform::EntryKind kind = platform::Examine(m_path + "/" + relative);
        const bool last = slash == std::string::npos;
        RefuseEntry(kind, relative, last ? directory : true);
        // Tested before Missing, so that a file not there yet still has its ".bz2" name checked
        // below.
        if (last)
            break;
        if (kind == platform::EntryKind::Missing)
            return; // the library creates the rest
        start = slash + 1;
    }
    if (info.size > 0)
    {
        // The compressed download has a name of its own beside the file, so that name must be free
        // of links and folders too.
        const std::string compressed = info.path + ".bz2";
        RefuseEntry(platform::Examine(m_path + "/" + compressed), compressed, false);
    }
}

void DataDirectory::Refuse(const IcePatch2::LargeFileInfoSeq& files) const
{
    for (const IcePatch2::LargeFileInfo& info : files)
        Refuse(info);
}
