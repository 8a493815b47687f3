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
// bzip2 blocks (Bzip2Blocks, a small part of the cost) while the run's sum of
// bounds fits its budget, and unpacked from its kept bytes once it does not.
//
// Threads: Plan on the run's thread before the patcher's first request for
// file data; Pass on Ice's threads, any of them. m_mutex guards every
// field below it.
#ifndef LAUNCHER_PATCH_UNPACKCOUNTER_H
#define LAUNCHER_PATCH_UNPACKCOUNTER_H

#include <IcePatch2/FileInfo.h>

#include <cstdint>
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

private:
    struct File;
    void Feed(File& file, const unsigned char* first, const unsigned char* last);
    void Unpack(File& file, const unsigned char* first, const unsigned char* last);

    std::mutex m_mutex;
    // The plan, and the files whose bytes are passing: a few at a time of
    // up to 100,000.
    std::vector<const IcePatch2::LargeFileInfo*> m_plan;
    std::map<std::string, std::uint64_t> m_limits;
    std::map<std::string, std::unique_ptr<File>> m_passing;
    std::uint64_t m_budget = 0;
    std::uint64_t m_settled = 0; // what the files whose bytes have all passed may unpack to
    bool m_planned = false;
};

#endif
