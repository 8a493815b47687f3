#include "patch/datadir/DataDirectory.h"

#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "patch/datadir/PendingInstall.h"
#include "platform/Platform.h"

#include <filesystem>
#include <iostream>
#include <set>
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

// What the disk holds at an entry's path, as far as the summary is
// concerned: true when it is the entry's file (or directory). The flag
// counts: the library sets a flag that changed alone only after every
// download, so a run cut off before leaves the content new and the flag old.
bool OnDiskAs(const std::string& dataDir, const IcePatch2::LargeFileInfo& info, Ice::ByteSeq& found)
{
    const std::string file = dataDir + "/" + info.path;
    if (info.size < 0)
        return platform::Examine(file) == platform::EntryKind::Directory;
    found = platform::Examine(file) == platform::EntryKind::File ? FileChecksum::Of(file, info.path) : Ice::ByteSeq();
    return found == info.checksum && platform::ExecutableFlagIs(file, info.executable);
}

// Names a file the summary now vouches for, to be flushed before it is
// saved; a folder has no data to flush, and Windows opens none for writing.
void Vouch(const IcePatch2::LargeFileInfo& info, std::vector<std::string>& vouched)
{
    if (info.size >= 0)
        vouched.push_back(info.path);
}

// The summary's entry of a file that is neither what a run meant to write
// nor what the entry says goes: the next run fetches the file again.
void Settle(FileSummary& summary, const IcePatch2::LargeFileInfo& meant, const Ice::ByteSeq& found,
            std::set<std::string>& dropped)
{
    const IcePatch2::LargeFileInfo* listed = summary.Find(meant.path);
    if (meant.size >= 0 && (!listed || listed->size < 0 || found != listed->checksum))
    {
        summary.Remove(meant.path);
        dropped.insert(meant.path);
    }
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

void DataDirectory::Repair()
{
    const std::string summaryFile = FileSummary::PathIn(m_path);
    const std::string logFile = FileSummary::LogPathIn(m_path);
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
    if (logRead == FileSummary::ReadResult::Damaged)
    {
        std::cerr << "Ignoring the damaged log `" << logFile << "' (" << problem
                  << "): the files of the update under way are checked instead." << std::endl;
        entries.clear();
    }
    // Without a summary the library checksums every local file, which says
    // more than the log and the record of an update could.
    if (haveSummary)
    {
        std::vector<std::string> vouched;
        std::set<std::string> dropped;
        FoldLog(entries, summary, vouched, dropped);
        CheckUpdateUnderWay(summary, vouched, dropped);
        if (!vouched.empty() || !dropped.empty() || !entries.empty())
        {
            std::string error;
            // The files first: the list must never be ahead of them.
            const auto fileAt = [&vouched](std::size_t i) { return vouched[i]; };
            if (!platform::FlushFiles(m_path, vouched.size(), fileAt, error) || !summary.Save(summaryFile, error))
                throw std::runtime_error(error);
        }
        if (!dropped.empty())
            std::cerr << dropped.size() << " file(s) that an earlier update left unfinished are fetched again." << std::endl;
    }
    if (logRead == FileSummary::ReadResult::Missing)
        return;
    std::error_code error;
    fs::remove(fs::u8path(logFile), error);
    if (error)
        throw std::runtime_error("cannot remove `" + logFile + "': " + error.message());
}

void DataDirectory::FoldLog(const std::vector<FileSummary::LogEntry>& entries, FileSummary& summary,
                            std::vector<std::string>& vouched, std::set<std::string>& dropped) const
{
    for (const FileSummary::LogEntry& entry : entries)
    {
        const IcePatch2::LargeFileInfo* listed = summary.Find(entry.info.path);
        Ice::ByteSeq found;
        if (!entry.written)
        {
            if (listed && platform::Examine(m_path + "/" + entry.info.path) == platform::EntryKind::Missing)
                summary.Remove(entry.info.path);
        }
        else if (listed && FileSummary::Same(*listed, entry.info))
            continue;
        else if (OnDiskAs(m_path, entry.info, found))
        {
            summary.Add(entry.info);
            Vouch(entry.info, vouched);
            dropped.erase(entry.info.path);
        }
        else
            Settle(summary, entry.info, found, dropped);
    }
}

void DataDirectory::CheckUpdateUnderWay(FileSummary& summary, std::vector<std::string>& vouched,
                                        std::set<std::string>& dropped) const
{
    PendingInstall::Update update;
    if (!PendingInstall(m_path).Read(update))
        return;
    // Any file of the update that the summary does not list as the update's
    // may have been begun when the run broke off: the library writes a file
    // in place as it unpacks it, and logs it only once it is whole (an empty
    // file not at all). What the disk holds decides: the update's file, the
    // file the summary lists, or neither, which the next run fetches again,
    // whatever the server then publishes.
    for (const auto& entry : update.files.Files())
    {
        const IcePatch2::LargeFileInfo& planned = entry.second;
        const IcePatch2::LargeFileInfo* listed = summary.Find(planned.path);
        Ice::ByteSeq found;
        if (planned.size < 0 || (listed && FileSummary::Same(*listed, planned)))
            continue;
        if (OnDiskAs(m_path, planned, found))
        {
            summary.Add(planned);
            Vouch(planned, vouched);
        }
        else if (listed || platform::Examine(m_path + "/" + planned.path) != platform::EntryKind::Missing)
            Settle(summary, planned, found, dropped); // a new file not begun yet is simply to come
    }
}

bool DataDirectory::HasSummary() const
{
    return platform::Examine(FileSummary::PathIn(m_path)) == platform::EntryKind::File;
}

void DataDirectory::RefuseLinks() const
{
    std::error_code error;
    fs::recursive_directory_iterator entry(fs::u8path(m_path), fs::directory_options::skip_permission_denied, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error))
    {
        if (platform::Examine(entry->path().u8string()) == platform::EntryKind::Link)
            throw InTheWay(entry->path().lexically_relative(fs::u8path(m_path)).generic_u8string(), true);
    }
}

void DataDirectory::Refuse(const IcePatch2::LargeFileInfo& info) const
{
    if (info.path == ".")
        return;
    const bool directory = info.size < 0;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type slash = info.path.find('/', start);
        const std::string relative = info.path.substr(0, slash);
        const platform::EntryKind kind = platform::Examine(m_path + "/" + relative);
        const bool last = slash == std::string::npos;
        RefuseEntry(kind, relative, last ? directory : true);
        if (last)
            break;
        if (kind == platform::EntryKind::Missing)
            return; // the library creates the rest
        start = slash + 1;
    }
    if (info.size > 0)
    {
        const std::string compressed = info.path + ".bz2";
        RefuseEntry(platform::Examine(m_path + "/" + compressed), compressed, false);
    }
}

void DataDirectory::Refuse(const FileSummary::Entries& files) const
{
    for (const IcePatch2::LargeFileInfo* info : files)
        Refuse(*info);
}
