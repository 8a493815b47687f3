#include "patch/datadir/DownloadCheck.h"

#include "patch/filelist/FileChecksum.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>

namespace
{
// How often to look whether the library has unpacked the file in hand.
const std::chrono::milliseconds kUnpackPoll(1);
// The longest wait for the next file before the first look.
const std::chrono::milliseconds kNextFileWait(20);
// Small files are handed over faster than the thread could be woken for
// each: it is woken when files are waiting after none were, or this many.
const std::size_t kBatch = 16;
} // namespace

DownloadCheck::Mismatch::Mismatch(const std::string& path)
    : std::runtime_error("the downloaded file `" + path + "' is not the one the patch server published"), m_path(path)
{
}

DownloadCheck::DownloadCheck(const std::string& dataDir, const IcePatch2::LargeFileInfoSeq& expected)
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
        wake = m_queue.size() == 1 || m_queue.size() > kBatch;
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
        // The library unpacks the files in their order, each once it is all
        // in: by the time the next one is in, this one mostly is unpacked,
        // and a look before would find it packed still. The newest file
        // waits for the next batch, or for a while if none comes.
        m_wake.wait_for(lock, kNextFileWait, [this] { return m_queue.size() > kBatch || m_finishing; });
        do
        {
            if (!CheckFirst(lock))
                break;
        } while (m_queue.size() > 1 || (m_finishing && !m_queue.empty()));
    }
}

bool DownloadCheck::CheckFirst(std::unique_lock<std::mutex>& lock)
{
    if (m_queue.empty())
        return false; // a mismatch cleared it
    const std::string path = m_queue.front();
    const std::string compressed = m_dataDir + "/" + path + ".bz2";
    // The library removes the compressed copy once the file is unpacked;
    // once finishing, everything is.
    while (!m_finishing)
    {
        lock.unlock();
        const bool unpacked = platform::Examine(compressed) == platform::EntryKind::Missing;
        lock.lock();
        if (unpacked)
            break;
        m_wake.wait_for(lock, kUnpackPoll);
    }
    lock.unlock();
    const bool matches = Matches(path);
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

bool DownloadCheck::Matches(const std::string& path) const
{
    const auto expected =
        std::lower_bound(m_expected.begin(), m_expected.end(), path,
                         [](const IcePatch2::LargeFileInfo& info, const std::string& p) { return info.path < p; });
    // Read once the file is complete, its pages also start on their way to
    // the disk: the run's flush before the summary then waits for little.
    if (expected == m_expected.end() || expected->path != path ||
        FileChecksum::Of(m_dataDir + "/" + path, path, true) != expected->checksum)
        return false;
    const auto sha256 = m_sha256.find(path);
    ReleaseManifest::Sha256 digest;
    return sha256 == m_sha256.end() ||
           (ReleaseManifest::Sha256OfFile(m_dataDir + "/" + path, digest) && digest == sha256->second);
}
