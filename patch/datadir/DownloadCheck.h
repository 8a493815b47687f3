// Checks every file that a run downloads against the server's list once the
// patch library has unpacked it: the library takes whatever decompresses for
// the file, and would record it as current. The checksums are computed on a
// thread of their own while the next files download.
//
// Threads: Downloaded() and Finish() run on the thread that runs the patch;
// the checking thread is this object's own. m_mutex guards m_queue,
// m_finishing and m_mismatch; m_expected, m_sha256, m_checked and m_dataDir
// are fixed once the first file is downloaded.
#ifndef LAUNCHER_PATCH_DOWNLOADCHECK_H
#define LAUNCHER_PATCH_DOWNLOADCHECK_H

#include "patch/filelist/FileSummary.h"
#include "patch/release/ReleaseManifest.h"

#include <IcePatch2/FileInfo.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class DownloadCheck
{
public:
    // A downloaded file is not what the server's list says.
    class Mismatch : public std::runtime_error
    {
    public:
        explicit Mismatch(const std::string& path);
        const std::string& Path() const { return m_path; }

    private:
        std::string m_path;
    };

    // `expected`: the entries of the server's lists that the run writes,
    // sorted by path, one a path (as FileSummary::Changes gives them); it
    // outlives the check, which keeps no copy: a first install may write
    // hundreds of thousands of files.
    DownloadCheck(const std::string& dataDir, const FileSummary::Entries& expected);
    ~DownloadCheck();
    DownloadCheck(const DownloadCheck&) = delete;
    DownloadCheck& operator=(const DownloadCheck&) = delete;

    // A signed release: each file named in `digests` must also have that
    // SHA-256. Before the first Downloaded().
    void RequireSha256(const std::map<std::string, ReleaseManifest::Sha256>& digests) { m_sha256 = digests; }

    // Told of each file found to be what the list says, with its size, on
    // the checking thread. Before the first Downloaded().
    using Checked = std::function<void(const std::string& path, std::uint64_t size)>;
    void OnChecked(Checked checked) { m_checked = std::move(checked); }

    // The library has all of `path` and unpacks it next (its compressed
    // copy "<path>.bz2" goes once it is unpacked); an empty file is already
    // in place.
    void Downloaded(const std::string& path);

    // The first file found so far that is not what the list says, or "".
    std::string FirstMismatch() const;

    // After the library has unpacked everything: checks the files still
    // waiting and returns the first mismatch, or "".
    std::string Finish();

    // For a file the run builds itself, before it takes the file's place:
    // whether a signed release gives `path` a SHA-256, and whether a file of
    // that checksum (and SHA-256, when it gives one) is what the list says
    // `path` holds. Any thread.
    bool Signed(const std::string& path) const { return m_sha256.count(path) > 0; }
    bool Matches(const std::string& path, const Ice::ByteSeq& checksum, const ReleaseManifest::Sha256& sha256) const;

private:
    void Run();
    // Checks the first file waiting if the library has unpacked it (or has
    // finished); `lock` holds m_mutex, and is let go while the file is read.
    // False when nothing was checked.
    bool CheckFirst(std::unique_lock<std::mutex>& lock);
    // Whether the file at `path` is what the list says.
    bool Matches(const std::string& path) const;
    // The list's entry of `path`, or nullptr.
    const IcePatch2::LargeFileInfo* Expected(const std::string& path) const;

    const std::string m_dataDir;
    const FileSummary::Entries& m_expected;
    std::map<std::string, ReleaseManifest::Sha256> m_sha256;
    Checked m_checked;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    bool m_finishing = false;
    std::string m_mismatch;
    std::thread m_thread;
};

#endif
