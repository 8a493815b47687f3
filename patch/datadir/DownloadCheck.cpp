#include "patch/datadir/DownloadCheck.h"

#include "patch/filelist/FileChecksum.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace
{
// How long the thread waits for the library to unpack more, when the next
// batch of files does not come sooner (a large file is downloading).
const std::chrono::milliseconds kUnpackWait(20);
// Small files come faster than a thread could be woken for each: the thread
// is woken for the first file waiting, and then for each batch of files.
const std::size_t kBatch = 16;
} // namespace

DownloadCheck::Mismatch::Mismatch(const std::string& path)
    : std::runtime_error("the downloaded file `" + path + "' is not the one the patch server published"), m_path(path)
{
}

DownloadCheck::DownloadCheck(const std::string& dataDir, const FileSummary::Entries& expected)
    : m_dataDir(dataDir), m_expected(expected)
{
    m_thread = std::thread([this] { Run(); });
}

DownloadCheck::~DownloadCheck()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void DownloadCheck::Downloaded(const std::string& path)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_mismatch.empty())
            return; // the run fails anyway
        m_queue.push_back(path);
        wake = m_queue.size() % kBatch == 1;
    }
    if (wake)
        m_wake.notify_all();
}

std::string DownloadCheck::FirstMismatch() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mismatch;
}

std::string DownloadCheck::Finish()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishing = true;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_queue.empty(); });
    return m_mismatch;
}

void DownloadCheck::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_finishing; });
        if (m_queue.empty())
            return;
        // In the library's order, as far as it has unpacked; then until the
        // next batch, or a while.
        while (CheckFirst(lock))
        {
        }
        if (!m_queue.empty() && !m_finishing)
            m_wake.wait_for(lock, kUnpackWait);
    }
}

bool DownloadCheck::CheckFirst(std::unique_lock<std::mutex>& lock)
{
    if (m_queue.empty())
        return false;
    const std::string path = m_queue.front();
    if (!m_finishing)
    {
        // The library removes the compressed copy once the file is unpacked;
        // once finishing, everything is.
        lock.unlock();
        const bool unpacked =
            platform::Examine(m_dataDir + "/" + path + ".bz2") == platform::EntryKind::Missing;
        lock.lock();
        if (!unpacked)
            return false;
    }
    lock.unlock();
    const bool matches = Matches(path);
    if (matches && m_checked)
    {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(m_dataDir + "/" + path), error);
        if (!error)
            m_checked(path, size);
    }
    lock.lock();
    if (!m_queue.empty())
        m_queue.pop_front();
    if (!matches && m_mismatch.empty())
    {
        m_mismatch = path;
        m_queue.clear();
    }
    if (m_queue.empty())
        m_wake.notify_all(); // Finish() waits for this
    return true;
}

const IcePatch2::LargeFileInfo* DownloadCheck::Expected(const std::string& path) const
{
    const auto expected =
        std::lower_bound(m_expected.begin(), m_expected.end(), path,
                         [](const IcePatch2::LargeFileInfo* info, const std::string& p) { return info->path < p; });
    return expected == m_expected.end() || (*expected)->path != path ? nullptr : *expected;
}

bool DownloadCheck::Matches(const std::string& path) const
{
    const IcePatch2::LargeFileInfo* expected = Expected(path);
    if (!expected || FileChecksum::Of(m_dataDir + "/" + path, path) != expected->checksum)
        return false;
    const auto sha256 = m_sha256.find(path);
    ReleaseManifest::Sha256 digest;
    return sha256 == m_sha256.end() ||
           (ReleaseManifest::Sha256OfFile(m_dataDir + "/" + path, digest) && digest == sha256->second);
}

bool DownloadCheck::Matches(const std::string& path, const Ice::ByteSeq& checksum,
                            const ReleaseManifest::Sha256& sha256) const
{
    const IcePatch2::LargeFileInfo* expected = Expected(path);
    if (!expected || checksum != expected->checksum)
        return false;
    const auto signedSha256 = m_sha256.find(path);
    return signedSha256 == m_sha256.end() || sha256 == signedSha256->second;
}
