// What the files of a run unpack to, counted as their compressed bytes pass
// the stand-in, before the patcher has them: the library unpacks a file
// only once all of its compressed bytes are in, and then writes all it
// unpacks, so a file of a few hundred bytes could fill the disk (a bzip2
// bomb). A file is refused, by the answer that would complete what the
// counter has seen of it, when it unpacks to more than its own limit (the
// size its publisher signed) or the run's files together to more than the
// run's budget (what the disk can spare). Compressed bytes past a file's
// listed size are cut: the library writes whatever an answer holds.
//
// A file with a limit of its own, or too large to keep its compressed bytes
// in memory (16 MiB), is unpacked a second time as it passes, beside the
// library's own unpacking; another is only bounded by the number of its
// bzip2 blocks (Bzip2Blocks, a small part of the cost), a block's worth
// each, tens of megabytes. Such a bound stands only until the library has
// written the file (Written: what is on the disk then counts, exactly); a
// bound that does not fit the budget beside the others is made exact, the
// oldest first, by unpacking its kept bytes, so that an update of many small
// files fits what the disk can spare by what they really unpack to. The kept
// bytes of files waiting for the library take at most kKeptForWaiting.
//
// Threads: Plan on the run's thread before the patcher's first request for
// file data; Pass on Ice's threads, any of them; Written on the thread that
// checks what the library wrote. m_mutex guards every field below it.
#ifndef LAUNCHER_PATCH_UNPACKCOUNTER_H
#define LAUNCHER_PATCH_UNPACKCOUNTER_H

#include <IcePatch2/FileInfo.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class UnpackCounter
{
public:
    // A file that unpacks to more than it may, or does not unpack.
    class Refused : public std::runtime_error
    {
    public:
        Refused(const std::string& path, const std::string& why, bool overBudget = false);
        const std::string& Path() const { return m_path; }
        // The run's budget, not the file's own limit, was passed.
        bool OverBudget() const { return m_overBudget; }

    private:
        std::string m_path;
        bool m_overBudget;
    };

    UnpackCounter();
    ~UnpackCounter();
    UnpackCounter(const UnpackCounter&) = delete;
    UnpackCounter& operator=(const UnpackCounter&) = delete;

    // The files the patcher downloads, sorted by path (they must outlive
    // the counter), the most each may unpack to (absent: no limit of its
    // own), and the most they may unpack to together. Only the first plan
    // counts.
    void Plan(const std::vector<const IcePatch2::LargeFileInfo*>& files, std::map<std::string, std::uint64_t> limits,
              std::uint64_t budget);

    // The compressed bytes [first, last) of `path` from `pos`, about to be
    // handed to the patcher: how many of them to hand on. Throws Refused.
    // A file not in the plan passes as it is.
    std::size_t Pass(const std::string& path, std::int64_t pos, const unsigned char* first, const unsigned char* last);

    // The library has written `path`, `size` bytes: that counts from now on,
    // in place of what the file was thought to unpack to.
    void Written(const std::string& path, std::uint64_t size);

    static const std::size_t kKeptForWaiting;

private:
    struct File;
    // Counts the file's next bytes, from where its count stands.
    void Feed(File& file, const unsigned char* first, const unsigned char* last);
    // Unpacks to count; `budgeted`: against the run's budget too.
    void Unpack(File& file, const unsigned char* first, const unsigned char* last, bool budgeted = true);
    // What the run's files are counted to unpack to, but for the ones passing.
    std::uint64_t Counted() const { return m_written + m_waitingMost; }
    // Makes the oldest bounds of files waiting for the library exact until
    // `more` fits the budget beside them, or none is left to make exact.
    void MakeRoom(std::uint64_t more);
    // Makes the bound of the oldest file waiting for the library exact.
    void MakeOldestExact();

    std::mutex m_mutex;
    // The plan, and the files whose bytes are passing: a few at a time of
    // up to 100,000.
    std::vector<const IcePatch2::LargeFileInfo*> m_plan;
    std::map<std::string, std::uint64_t> m_limits;
    std::map<std::string, std::unique_ptr<File>> m_passing;
    // Files whose bytes have all passed, until the library has written them,
    // in the order they passed; and those of them that a bound still counts.
    std::map<std::string, std::unique_ptr<File>> m_waiting;
    std::deque<std::string> m_bounded;
    std::uint64_t m_waitingMost = 0; // what the waiting files may unpack to
    std::size_t m_keptWaiting = 0;   // their kept compressed bytes
    std::uint64_t m_written = 0;     // what the library wrote of the run's files
    std::uint64_t m_budget = 0;
    bool m_planned = false;
};

#endif
