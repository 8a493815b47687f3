/*
 * Fills a new or empty data directory from a folder published by icepatch2calc, so that it looks
 * like an installation the launcher made itself. Run first goes through checks that write nothing:
 * the target directory, a walk of the published folder, its names, its summary and, when it is
 * signed, its release manifest. They share what the walk found and a list of refusals, and a
 * single refusal stops the run before the first write. Then Write creates folders and files in the
 * summary's order, saves the summary and last the release record, keeping a list of what it
 * created so that a failure can take it all back.
 */
#include "tools/DataSeed.h"

#include "patch/filelist/CaseClashes.h"
#include "patch/filelist/DeltaFiles.h"
#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/filelist/ServerPath.h"
#include "patch/release/ReleaseRecord.h"
#include "platform/Platform.h"
#include "tools/KeyFile.h"
#include "tools/SignableFolder.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
const char* const kTool = "launcher-sign: ";

// The suffixes of icepatch2calc's own files (its compressed copies, the
// checksums of the IcePatch before it): it never publishes such a name.
bool HasCalcSuffix(const std::string& name)
{
    // Only the part after the last dot counts, and its letter case matters: `maps.tar.bz2` gives
    // "bz2" and matches, while `maps.BZ2` and a file named just `bz2` do not.
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string suffix = name.substr(dot + 1);
    return suffix == "bz2" || suffix == "bz2temp" || suffix == "md5" || suffix == "tot";
}

// Writes all of `bytes` or answers false. A single write may take only part of them, so the loop
// moves on by what was taken until nothing is left; a size of 0 succeeds without a call.
bool WriteAll(int fd, const unsigned char* bytes, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t put = write(fd, bytes, size);
        // A signal came before any byte was written; the same bytes are simply tried again.
        if (put < 0 && errno == EINTR)
            continue;
        // 0 counts as a failure too: without progress the loop would never end.
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

std::string Plural(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "data///" becomes "data", while "/" alone stays as it is. Write relies on this: the parent path
// of "a/b/" is "a/b", so with the slash left on, the same folder would be listed as missing twice
// and the second mkdir would fail.
std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

DataSeed::DataSeed(const std::string& publishedDir, const std::string& dataDir)
    : m_published(WithoutTrailingSlashes(publishedDir)), m_data(WithoutTrailingSlashes(dataDir))
{
}

// Returns 0 once the data directory is seeded, else 1. `publicKey` is empty when no key was given.
// The checks must run in this order: the later ones look up what Walk found, skip paths refused
// before, and CheckRelease also needs the summary that CheckSummary read. One object serves one
// run, since nothing here clears what the checks gathered.
int DataSeed::Run(const std::string& publicKey)
{
    std::error_code error;
    if (!fs::is_directory(m_published, error))
    {
        std::cerr << kTool << "cannot seed from `" << SignableFolder::Printable(m_published)
                  << "': not a folder; nothing was written" << std::endl;
        return 1;
    }
    CheckDataDir();
    std::string problem;
    // A failed walk ends the run at once, unlike a refusal: with only part of the folder known,
    // CheckSummary would report files as gone that are merely unread.
    if (!Walk(std::string(), problem))
    {
        std::cerr << kTool << "cannot seed from " << SignableFolder::Printable(m_published) << ": " << problem
                  << "; nothing was written" << std::endl;
        return 1;
    }
    CheckNames();
    CheckSummary();
    CheckRelease(publicKey);
    // Refusals are gathered over all checks and printed together, so that the publisher can mend
    // everything in one go.
    if (!m_refusals.empty())
    {
        for (const Refusal& refusal : m_refusals)
            std::cerr << kTool << "cannot seed `" << SignableFolder::Printable(refusal.path) << "': " << refusal.reason
                      << std::endl;
        std::cerr << kTool << SignableFolder::Printable(m_data) << " is not seeded: "
                  << Plural(m_refusals.size(), "refusal", "refusals") << "; nothing was written" << std::endl;
        return 1;
    }

    if (!Write(problem))
    {
        std::cerr << kTool << "cannot seed " << SignableFolder::Printable(m_data) << ": " << problem
                  << "; what was written is removed again" << std::endl;
        return 1;
    }
    std::size_t files = 0;
    std::size_t folders = 0;
    for (const auto& [path, info] : m_summary.Files())
        if (path != ReleaseManifest::kRoot)
            ++(info.size < 0 ? folders : files);
    std::cout << "Seeded " << SignableFolder::Printable(m_data) << " from " << SignableFolder::Printable(m_published)
              << ": " << Plural(files, "file", "files") << " and " << Plural(folders, "folder", "folders") << ", ";
    if (!m_signed)
        std::cout << "unsigned." << std::endl;
    else
    {
        // An `expires` of 0 means no date at all. A date equal to the present second already
        // counts as past. A release past its date is still seeded, only with a notice.
        std::cout << "release " << m_manifest.release << " (";
        if (m_manifest.expires == 0)
            std::cout << "never stale";
        else if (m_manifest.expires > static_cast<std::int64_t>(std::time(nullptr)))
            std::cout << "stale from " << ReleaseManifest::FormatTime(m_manifest.expires);
        else
            std::cout << "stale since " << ReleaseManifest::FormatTime(m_manifest.expires)
                      << ": players are told that updates are paused until a newer release";
        std::cout << "), recorded as installed under key "
                  << ReleaseManifest::Encode(m_manifest.key.data(), m_manifest.key.size()) << "." << std::endl;
    }
    return 0;
}

// Accepts a path that does not exist yet or an empty folder. It only adds refusals and does not
// stop the run, so the published folder is still checked in the same run.
void DataSeed::CheckDataDir()
{
    // Not through Refuse, which would put the published folder in front of the path; this reason
    // is about the data directory.
    const auto refuse = [this](const std::string& reason) { m_refusals.push_back({m_data, reason}); };
    std::error_code error;
    // Follows links, so a link to an empty folder is as good as the folder itself.
    const fs::file_status status = fs::status(m_data, error);
    switch (status.type())
    {
    case fs::file_type::not_found:
        // A link whose target is gone also comes out as not found. Write looks at the link itself,
        // would take it for something that exists and so would create no folder there.
        if (fs::is_symlink(fs::symlink_status(m_data, error)))
            return refuse("a symbolic link to nothing; name a folder, new or empty");
        break;
    case fs::file_type::directory:
    {
        fs::directory_iterator it(m_data, error);
        if (error)
            return refuse("cannot be read: " + error.message());
        // A player's files may be there: seed writes over none.
        if (it != fs::directory_iterator())
            return refuse("holds `" + SignableFolder::Printable(it->path().filename().string()) +
                          "' already; seed writes only into a new or empty folder, never over a player's files");
        break;
    }
    case fs::file_type::none:
        return refuse("cannot be examined: " + error.message());
    default:
        return refuse("not a folder; seed writes only into a new or empty folder");
    }

    // Inside the published folder it would be published too.
    const fs::path published = fs::weakly_canonical(m_published, error);
    const fs::path data = error ? fs::path() : fs::weakly_canonical(m_data, error);
    // The first part of the relative path decides. With /srv/pub published, /srv/pub/data gives
    // "data" and is refused, as is the folder itself, which gives "."; /srv/data gives "../data"
    // and passes.
    const fs::path inside = data.lexically_relative(published);
    if (!error && !inside.empty() && *inside.begin() != "..")
        refuse("inside the published folder " + SignableFolder::Printable(m_published) +
               ", whose summary would then no longer list what it holds");
}

// Records in m_found each file and folder below `relative` that may be published, and refuses what
// no launcher could install. It calls itself for each folder it records. False means that
// something could not be read and `problem` says what; refusals alone still give true.
bool DataSeed::Walk(const std::string& relative, std::string& problem)
{
    const fs::path folder = relative.empty() ? fs::path(m_published) : fs::path(m_published) / relative;
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    // Looked at only after the loop, since a failure to open the folder and a failure to step on
    // both end it.
    if (error)
    {
        problem = "cannot read the folder " + SignableFolder::Printable(folder.string()) + ": " + error.message();
        return false;
    }
    // A directory is read in no particular order; sorting makes the refusals come out the same way
    // each time.
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& entry : entries)
    {
        const std::string name = entry.path().filename().string();
        const std::string path = relative.empty() ? name : relative + "/" + name;
        // Looks at the entry itself and not at what a link points to; otherwise the test for links
        // below could not see one.
        const fs::file_status status = entry.symlink_status(error);
        if (error)
        {
            problem = "cannot examine " + SignableFolder::Printable(Published(path)) + ": " + error.message();
            return false;
        }
        // The launcher's own names are special only directly in the published folder; the same
        // name further down is treated as any other.
        const bool top = relative.empty();
        // Links first: seed follows none, whatever their names.
        if (fs::is_symlink(status))
        {
            Refuse(path, "a symbolic link; seed follows none (icepatch2calc publishes whatever it points to, "
                         "inside the folder or not): put a copy there, run icepatch2calc, and seed again");
            continue;
        }
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
        {
            Refuse(path, "neither a file nor a folder (a pipe, a socket or a device), which no launcher installs");
            continue;
        }
        if (top && name == OwnFiles::kSummary)
        {
            if (!fs::is_regular_file(status))
                Refuse(path, "not a file, where icepatch2calc writes its summary");
            // The summary does not list itself, so it stays out of m_found; otherwise CheckSummary
            // would refuse it as a file added later.
            continue;
        }
        if (HasCalcSuffix(name))
            continue; // a compressed copy, or a name icepatch2calc never publishes
        if (top && OwnFiles::Names(name))
        {
            Refuse(path, "a name the launcher keeps for its own files at the top of the data directory (" +
                             std::string(OwnFiles::kLog) + ", " + OwnFiles::kPendingInstall + ", " +
                             OwnFiles::kReleaseRecord + ", " + OwnFiles::kLauncherLog +
                             ", in any letter case, also with a suffix); the launcher refuses a release with it");
            continue;
        }
        if (name.find('\\') != std::string::npos)
        {
            Refuse(path, "a backslash, which Windows takes for a folder separator");
            continue;
        }
        const std::string windows = ServerPath::WindowsProblem(path);
        if (!windows.empty())
        {
            Refuse(path, windows + "; the launcher refuses a release with it on every system");
            // As after the refusals above, a folder refused here is not entered, so what it holds
            // does not get into m_found.
            continue;
        }
        Found& found = m_found[path];
        found.directory = fs::is_directory(status);
        // As icepatch2calc reads the flag.
        found.executable = !found.directory && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        if (found.directory && !Walk(path, problem))
            return false;
    }
    return true;
}

void DataSeed::CheckNames()
{
    // All names go in before the first lookup, so a clash is found whichever of the two comes
    // first.
    CaseClashes clashes;
    for (const auto& entry : m_found)
        clashes.Add(entry.first);
    for (const auto& entry : m_found)
    {
        const std::string* other = clashes.Find(entry.first);
        // The refusal falls on the name that sorts later. Of `Maps` and `maps`, the capital sorts
        // first, so `maps` is refused and the message names `Maps`.
        if (other && *other < entry.first) // each pair once
            Refuse(entry.first, "Windows takes it for `" + SignableFolder::Printable(*other) +
                                    "', the same name in another letter case; the launcher refuses a release "
                                    "with both");
    }
}

// Compares the folder with its summary in both directions: everything listed must be there
// unchanged, and everything there must be listed. A missing or damaged summary is a single refusal
// and leaves m_summaryRead false, so CheckRelease does not go on to compare against an empty list.
void DataSeed::CheckSummary()
{
    const std::string summaryPath = FileSummary::PathIn(m_published);
    if (Refused(OwnFiles::kSummary))
        return;
    std::string problem;
    switch (FileSummary::Read(summaryPath, m_summary, problem))
    {
    case FileSummary::ReadResult::Missing:
        return Refuse(OwnFiles::kSummary, "missing: the folder is not published; run icepatch2calc on it first");
    case FileSummary::ReadResult::Damaged:
        return Refuse(OwnFiles::kSummary,
                      "not a summary as icepatch2calc writes it (" + problem + "); run icepatch2calc again");
    case FileSummary::ReadResult::Read:
        break;
    }
    m_summaryRead = true;

    const std::string again = "; run icepatch2calc again";
    for (const auto& [path, info] : m_summary.Files())
    {
        if (path == ReleaseManifest::kRoot && info.size < 0)
            continue; // the folder itself
        // Already has its reason; a second one for the same path would only hide the first.
        if (Refused(path))
            continue;
        const auto found = m_found.find(path);
        if (found == m_found.end())
        {
            Refuse(path, std::string(OwnFiles::kSummary) + " lists it, but the folder does not hold it" + again);
            continue;
        }
        // A negative size is how the summary marks a folder. The tests that follow run from kind
        // to content to executable flag and stop at the first that differs, so a path gets one
        // reason. A folder has no bytes, so its checksum is taken over its path with empty
        // content.
        const bool directory = info.size < 0;
        if (directory != found->second.directory)
            Refuse(path, std::string(directory ? "a file" : "a folder") + ", where " + OwnFiles::kSummary +
                             " lists a " + (directory ? "folder" : "file") + again);
        else if (directory ? info.checksum != FileChecksum::OfContent(path, std::string())
                           : info.checksum != FileChecksum::Of(Published(path), path))
            Refuse(path, std::string("not what ") + OwnFiles::kSummary + " lists: changed since icepatch2calc ran" +
                             again);
        else if (!directory && info.executable != found->second.executable)
            Refuse(path, std::string("its executable flag is not the one ") + OwnFiles::kSummary + " lists" + again);
    }
    // The other direction: what the walk found but the summary does not know.
    for (const auto& entry : m_found)
        if (!m_summary.Find(entry.first))
            Refuse(entry.first, std::string("not in ") + OwnFiles::kSummary +
                                    ": added after icepatch2calc ran, so the server does not publish it" + again);
}

// Decides whether this is a signed release and, if so, whether the given key signed it and it
// matches the summary. The key and the manifest must come together: either one without the other
// is a refusal, and having neither means an unsigned seed.
void DataSeed::CheckRelease(const std::string& publicKey)
{
    const std::string name = ReleaseManifest::kFileName;
    const auto found = m_found.find(name);
    m_signed = found != m_found.end() && !found->second.directory;
    if (!m_signed)
    {
        if (!publicKey.empty())
            Refuse(name, "missing: --public was given, but the folder is not a signed release (sign it with "
                         "launcher-sign sign, or seed it without --public)");
        return;
    }
    if (publicKey.empty())
        return Refuse(name, "a signed release: give the publisher's public key with --public, so that seed "
                            "checks that the key signed it and records it as installed");
    ReleaseManifest::PublicKey key;
    std::string problem;
    if (!KeyFile::ReadPublic(publicKey, key, problem))
    {
        // The path is that of the key file, not one below the published folder, so it goes
        // straight into the list.
        m_refusals.push_back({publicKey, "not a public key (base64 of 32 bytes, as keygen prints it)"});
        return;
    }
    bool tooLarge = false;
    if (!platform::ReadRegularFile(Published(name),
                                   [this, &tooLarge](const unsigned char* bytes, std::size_t size) {
                                       // Tested before the bytes are added, so the text held in
                                       // memory never grows past kMaxSize, however large the file
                                       // is. The text is kept for later: CopyFile compares the
                                       // copied manifest with it, and Write records its digest.
                                       if (m_manifestText.size() + size > ReleaseManifest::kMaxSize)
                                           tooLarge = true;
                                       else
                                           m_manifestText.append(reinterpret_cast<const char*>(bytes), size);
                                   }) ||
        tooLarge)
        return Refuse(name, tooLarge ? "larger than any release manifest" : "cannot be read");
    // At the dawn of time: a release past its date is still the one installed.
    if (ReleaseManifest::Read(m_manifestText, {key}, 0, m_manifest, problem) != ReleaseManifest::Verdict::Valid)
        return Refuse(name, "not what the key given signed: " + problem);
    if (!m_summaryRead)
        return;

    // The launcher's own comparison of the server's list with the release.
    const std::string release = "release " + std::to_string(m_manifest.release);
    for (const auto& [path, info] : m_summary.Files())
    {
        // The manifest cannot hold an entry for itself, since its own digest would have to be part
        // of its text.
        if (path == name || (path == ReleaseManifest::kRoot && info.size < 0) || Refused(path))
            continue;
        const ReleaseManifest::Entry* entry = m_manifest.Find(path);
        if (!entry)
            Refuse(path, "published, but " + release + " does not hold it; sign the folder again");
        else if (FileSummary::Hex(info.checksum) != entry->checksum || info.executable != entry->executable ||
                 (info.size < 0) != entry->directory)
            Refuse(path, "not the one " + release + " holds; sign the folder again");
        else if (!entry->directory)
        {
            // Matching the summary's checksum is not enough: what the publisher signed is the
            // SHA-256, so the file is read and its digest and size are compared with the entry.
            ReleaseManifest::Sha256 digest;
            std::uint64_t size = 0;
            if (!ReleaseManifest::Sha256OfFile(Published(path), digest, size) || size != entry->size || digest != entry->sha256)
                Refuse(path, "not the one " + release + " holds (its SHA-256); sign the folder again");
        }
    }
    // And back again: an entry of the release that the summary does not list.
    for (const ReleaseManifest::Entry& entry : m_manifest.entries)
        if (!m_summary.Find(entry.path))
            Refuse(entry.path, release + " holds it, but the folder does not publish it; sign the folder again");
}

// Creates everything the checks let through. Each path goes into m_created as soon as it exists
// because of this run, so Undo removes nothing that was there before. On failure it has already
// undone its work and `problem` holds the reason.
bool DataSeed::Write(std::string& problem)
{
    // The data directory and the folders above it that are missing.
    std::vector<fs::path> missing;
    std::error_code error;
    // Climbs from the data directory to the first folder that exists. For a/b/c with only a
    // present, `missing` holds a/b/c and a/b, and the loop after this one goes through it
    // backwards so that a/b is made first.
    for (fs::path at = m_data; !at.empty() && !fs::exists(fs::symlink_status(at, error)); at = at.parent_path())
    {
        missing.push_back(at);
        // The root is its own parent; without this the climb would not end there.
        if (at == at.parent_path())
            break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
    {
        if (mkdir(at->c_str(), 0777) != 0)
        {
            problem = "cannot create the folder " + at->string() + ": " + std::strerror(errno);
            Undo();
            return false;
        }
        m_created.push_back(at->string());
    }

    // In the summary's order: each folder before what it holds.
    std::vector<std::string> files;
    for (const auto& [path, info] : m_summary.Files())
    {
        if (path == ReleaseManifest::kRoot && info.size < 0)
            continue;
        // Listed, as the launcher keeps them, but never on a player's disk.
        if (DeltaFiles::IsDelta(path))
            continue;
        if (info.size < 0)
        {
            if (mkdir(Data(path).c_str(), 0777) != 0)
            {
                problem = "cannot create the folder " + Data(path) + ": " + std::strerror(errno);
                Undo();
                return false;
            }
            m_created.push_back(Data(path));
        }
        else if (!CopyFile(path, info, problem))
        {
            Undo();
            return false;
        }
        else
            files.push_back(path);
    }

    // The files on the disk before the summary that vouches for them, as
    // the launcher does.
    if (!platform::FlushFiles(m_data, files.size(), [&files](std::size_t i) { return files[i]; }, problem) ||
        !m_summary.Save(FileSummary::PathIn(m_data), problem))
    {
        Undo();
        return false;
    }
    // Noted only now that the summary is saved, and ahead of the release record, which can still
    // fail and must then take the summary away too.
    m_created.push_back(FileSummary::PathIn(m_data));
    if (m_signed)
    {
        // Taken over the manifest text whose signature was checked, not over a fresh read of the
        // file.
        const ReleaseManifest::Sha256 digest = ReleaseManifest::Sha256Of(m_manifestText);
        const ReleaseRecord record(m_data);
        if (!record.Record(m_manifest.key, m_manifest.release, ReleaseManifest::Hex(digest.data(), digest.size()),
                           problem))
        {
            Undo();
            return false;
        }
        m_created.push_back(record.Path());
    }
    return true;
}

// Copies one published file, hashing the bytes on their way through, then makes sure that the copy
// is still what the checks saw. After a failure the target may be left behind; it is already in
// m_created, and the caller undoes it.
bool DataSeed::CopyFile(const std::string& path, const IcePatch2::LargeFileInfo& info, std::string& problem)
{
    const std::string target = Data(path);
    // The mode the library gives a file it writes, with the owner's
    // executable flag as listed (the umask may take the others').
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        info.executable ? 0777 : 0666);
    // O_EXCL makes this fail on anything that has taken the name since the data directory was
    // found empty, so no existing file is overwritten.
    if (fd < 0)
    {
        problem = "cannot create " + target + ": " + std::strerror(errno);
        return false;
    }
    m_created.push_back(target);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    bool written = true;
    const bool read = platform::ReadRegularFile(Published(path), [&](const unsigned char* bytes, std::size_t size) {
        crypto_hash_sha256_update(&state, bytes, static_cast<unsigned long long>(size));
        // After one failed write the rest of the file is still read, but no more is written.
        written = written && WriteAll(fd, bytes, size);
    });
    struct stat status;
    // For example, a umask of 0177 turns the requested 0777 into 0600; the owner's bit is added
    // back here, giving 0700. Nothing is changed when the bit is already there.
    if (info.executable && written && fstat(fd, &status) == 0 && (status.st_mode & S_IXUSR) == 0)
        written = fchmod(fd, (status.st_mode & 07777) | S_IXUSR) == 0;
    const int writeError = errno;
    // close comes first in the condition so that it runs even after a failed write; the other way
    // round the descriptor would stay open.
    written = close(fd) == 0 && written;
    if (!read || !written)
    {
        problem = !read ? "cannot read " + Published(path)
                        : "cannot write " + target + ": " + std::strerror(writeError);
        return false;
    }

    // The copy is what was checked, unless the folder changed since.
    ReleaseManifest::Sha256 digest;
    crypto_hash_sha256_final(&state, digest.data());
    const ReleaseManifest::Entry* entry = m_signed ? m_manifest.Find(path) : nullptr;
    // Unsigned, there is no digest to hold the bytes against and only the summary's checksum
    // decides. Signed, the digest must be that of the path's entry; the manifest has no entry and
    // is compared with the text read earlier. Any other path without an entry fails.
    const bool signedBytes = !m_signed || (entry ? digest == entry->sha256
                                                 : path == ReleaseManifest::kFileName &&
                                                       digest == ReleaseManifest::Sha256Of(m_manifestText));
    if (!signedBytes || FileChecksum::Of(target, path) != info.checksum)
    {
        problem = Published(path) + " changed while it was copied; seed again into a new folder";
        return false;
    }
    return true;
}

void DataSeed::Undo()
{
    // Last created, first removed: fs::remove takes a folder only when it is empty, so the files
    // must go before the folder that holds them.
    for (auto path = m_created.rbegin(); path != m_created.rend(); ++path)
    {
        std::error_code ignored;
        // An entry that cannot be removed does not keep the others from being tried.
        fs::remove(*path, ignored);
    }
    m_created.clear();
}

// Keeps the refusal twice: with the full path for the message, and with the relative path for
// Refused, through which the later checks pass over it.
void DataSeed::Refuse(const std::string& relative, const std::string& reason)
{
    m_refusals.push_back({Published(relative), reason});
    m_refusedPaths.insert(relative);
}

std::string DataSeed::Published(const std::string& relative) const
{
    // An empty `relative` stands for the published folder itself and gets no slash.
    return relative.empty() ? m_published : m_published + "/" + relative;
}

std::string DataSeed::Data(const std::string& relative) const
{
    return m_data + "/" + relative;
}
