#include "patch/server/UnpackCounter.h"

#include "patch/server/Bzip2Blocks.h"

#include <bzlib.h>

#include <algorithm>

namespace
{
// A file's compressed bytes kept, while only its blocks are counted, so
// that it can still be unpacked from its start when their bound no longer
// settles it. A larger file is unpacked as it passes.
const std::int64_t kKeptBytes = 16 * 1024 * 1024;
} // namespace

const std::size_t UnpackCounter::kKeptForWaiting = 16 * 1024 * 1024;

struct UnpackCounter::File
{
    std::string path;
    std::int64_t listed = 0; // compressed size
    bool limited = false;    // it has a limit of its own: counted exactly
    std::uint64_t limit = 0;
    std::int64_t next = 0;   // the next compressed byte to count
    std::map<std::int64_t, std::vector<unsigned char>> early; // pieces past a gap, counted once it closes

    // Unpacked as they pass, or bounded by its blocks until that bound no
    // longer fits the run's budget.
    bool exact = false;
    Bzip2Blocks blocks;
    std::vector<unsigned char> kept;

    std::uint64_t unpacked = 0;
    bool open = false;
    bool ended = false; // the stream's end seen: the rest is not unpacked
    bz_stream stream{};

    ~File()
    {
        if (open)
            BZ2_bzDecompressEnd(&stream);
    }

    // What its blocks may unpack to; a whole stream has no block's start
    // left in its tail.
    std::uint64_t Bound() const { return next >= listed ? blocks.MostUnpackedWhole() : blocks.MostUnpacked(); }
    // What it may unpack to, as far as the counter knows.
    std::uint64_t Most() const { return exact ? unpacked : Bound(); }
};

UnpackCounter::Refused::Refused(const std::string& path, const std::string& why, bool overBudget)
    : std::runtime_error("the patch server sent `" + path + "', which " + why), m_path(path), m_overBudget(overBudget)
{
}

UnpackCounter::UnpackCounter() = default;
UnpackCounter::~UnpackCounter() = default;

void UnpackCounter::Plan(const std::vector<const IcePatch2::LargeFileInfo*>& files,
                         std::map<std::string, std::uint64_t> limits, std::uint64_t budget)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_planned)
        return;
    m_planned = true;
    m_plan = files;
    m_limits = std::move(limits);
    m_budget = budget;
}

std::size_t UnpackCounter::Pass(const std::string& path, std::int64_t pos, const unsigned char* first,
                                const unsigned char* last)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto passing = m_passing.find(path);
    if (passing == m_passing.end())
    {
        const auto planned = std::lower_bound(
            m_plan.begin(), m_plan.end(), path,
            [](const IcePatch2::LargeFileInfo* info, const std::string& p) { return info->path < p; });
        if (planned == m_plan.end() || (*planned)->path != path)
            return static_cast<std::size_t>(last - first);
        std::unique_ptr<File> file(new File);
        file->path = path;
        file->listed = (*planned)->size;
        const auto limit = m_limits.find(path);
        if (limit != m_limits.end())
        {
            file->limited = true;
            file->limit = limit->second;
        }
        file->exact = file->limited || file->listed > kKeptBytes;
        passing = m_passing.emplace(path, std::move(file)).first;
    }
    File& file = *passing->second;
    if (pos < 0 || pos >= file.listed)
        throw Refused(path, "has bytes past its listed size");
    const std::size_t keep = static_cast<std::size_t>(std::min<std::int64_t>(last - first, file.listed - pos));
    if (pos != file.next)
    {
        // Counted once the gap before it closes; that answer refuses, before
        // the patcher has the whole file.
        if (pos > file.next)
            file.early[pos].assign(first, first + keep);
        return keep;
    }
    Feed(file, first, first + keep);
    for (auto early = file.early.begin(); early != file.early.end() && early->first <= file.next;
         early = file.early.erase(early))
    {
        const std::int64_t end = early->first + static_cast<std::int64_t>(early->second.size());
        if (end > file.next)
        {
            const std::size_t skip = static_cast<std::size_t>(file.next - early->first);
            Feed(file, early->second.data() + skip, early->second.data() + early->second.size());
        }
    }
    if (file.next >= file.listed)
    {
        // All of it counted: it waits for the library to write it.
        std::unique_ptr<File> done = std::move(passing->second);
        m_passing.erase(passing);
        m_waitingMost += done->Most();
        if (!done->exact)
        {
            m_keptWaiting += done->kept.size();
            m_bounded.push_back(path);
        }
        const auto waiting = m_waiting.find(path);
        if (waiting != m_waiting.end())
        {
            // Passed once more (asked again): the later one counts.
            m_waitingMost -= waiting->second->Most();
            m_keptWaiting -= waiting->second->exact ? 0 : waiting->second->kept.size();
            waiting->second = std::move(done);
        }
        else
            m_waiting.emplace(path, std::move(done));
        while (m_keptWaiting > kKeptForWaiting && !m_bounded.empty())
            MakeOldestExact();
    }
    return keep;
}

void UnpackCounter::Written(const std::string& path, std::uint64_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto waiting = m_waiting.find(path);
    if (waiting == m_waiting.end())
        return;
    m_waitingMost -= waiting->second->Most();
    if (!waiting->second->exact)
        m_keptWaiting -= waiting->second->kept.size();
    m_waiting.erase(waiting);
    m_written += size;
}

void UnpackCounter::MakeOldestExact()
{
    const std::string path = m_bounded.front();
    m_bounded.pop_front();
    const auto waiting = m_waiting.find(path);
    if (waiting == m_waiting.end() || waiting->second->exact)
        return; // written meanwhile, or passed again
    File& file = *waiting->second;
    m_waitingMost -= file.Most();
    m_keptWaiting -= file.kept.size();
    std::vector<unsigned char> kept;
    kept.swap(file.kept);
    file.exact = true;
    // It fitted by its bound, which what it unpacks to cannot pass.
    Unpack(file, kept.data(), kept.data() + kept.size(), false);
    m_waitingMost += file.Most();
}

void UnpackCounter::MakeRoom(std::uint64_t more)
{
    while (Counted() + more > m_budget && !m_bounded.empty())
        MakeOldestExact();
}

void UnpackCounter::Feed(File& file, const unsigned char* first, const unsigned char* last)
{
    file.next += static_cast<std::int64_t>(last - first);
    if (!file.exact)
    {
        if (!file.blocks.Add(first, last))
            throw Refused(file.path, "is not a compressed file");
        file.kept.insert(file.kept.end(), first, last);
        MakeRoom(file.Bound());
        if (Counted() + file.Bound() <= m_budget)
            return;
        // The bound no longer settles it: unpacked from its start.
        file.exact = true;
        std::vector<unsigned char> kept;
        kept.swap(file.kept);
        Unpack(file, kept.data(), kept.data() + kept.size());
        return;
    }
    Unpack(file, first, last);
}

void UnpackCounter::Unpack(File& file, const unsigned char* first, const unsigned char* last, bool budgeted)
{
    if (file.ended || first == last)
        return;
    if (!file.open)
    {
        if (BZ2_bzDecompressInit(&file.stream, 0, 0) != BZ_OK)
            throw Refused(file.path, "could not be unpacked here to count it");
        file.open = true;
    }
    char scratch[64 * 1024];
    file.stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(first));
    file.stream.avail_in = static_cast<unsigned int>(last - first);
    // Until the stream ends or wants more input: a whole block may still be
    // waiting to come out once the input is used up (a stream cut after
    // it, whose end marker never comes, is written by the library all the
    // same before it fails).
    while (!file.ended)
    {
        file.stream.next_out = scratch;
        file.stream.avail_out = sizeof scratch;
        const int status = BZ2_bzDecompress(&file.stream);
        const std::uint64_t produced = sizeof scratch - file.stream.avail_out;
        file.unpacked += produced;
        if (file.limited && file.unpacked > file.limit)
            throw Refused(file.path,
                          "unpacks to more than the " + std::to_string(file.limit) + " bytes its publisher signed");
        if (budgeted && Counted() + file.unpacked > m_budget)
            MakeRoom(file.unpacked);
        if (budgeted && Counted() + file.unpacked > m_budget)
            throw Refused(file.path,
                          "with the update's other files unpacks to more than the disk can spare (" +
                              std::to_string(m_budget) + " bytes)",
                          true);
        if (status == BZ_STREAM_END)
        {
            file.ended = true;
            BZ2_bzDecompressEnd(&file.stream);
            file.open = false;
        }
        else if (status != BZ_OK || (produced == 0 && file.stream.avail_in > 0 && file.stream.avail_out != 0))
            throw Refused(file.path, "is not a compressed file");
        else if (file.stream.avail_in == 0 && file.stream.avail_out != 0)
            break; // all of it out: the rest waits for the next bytes
    }
}
