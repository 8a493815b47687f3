/*
 * Finds, for each changed file, a delta whose path follows from the checksum of the local copy and
 * that of the new one, then splits the remaining work into patch() calls. The constructor fills
 * m_uses and m_removals first, since its trial run of Calls() reads both, and touches the caller's
 * lists only once the plan is accepted. PatchRun asks Calls() again after the deltas, with the
 * files really built, so that a file whose delta failed goes back to the library. Uses point into
 * the server's lists, which must stay unchanged as long as the plan is read.
 */
#include "patch/run/DeltaPlan.h"

#include "patch/filelist/DeltaFiles.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

const std::size_t DeltaPlan::kMostCalls = 1000;

DeltaPlan::DeltaPlan(const FileSummary& local, const std::map<int, IcePatch2::LargeFileInfoSeq>& lists,
                     FileSummary::Entries& writes, FileSummary::Entries& written)
{
    std::unordered_map<std::string, const IcePatch2::LargeFileInfo*> deltas;
    for (const IcePatch2::LargeFileInfo* info : writes)
        if (DeltaFiles::IsDelta(info->path))
            deltas[info->path] = info;
    if (deltas.empty())
        return;
    for (const IcePatch2::LargeFileInfo* file : written)
    {
        if (file->size <= 0 || DeltaFiles::IsDelta(file->path))
            continue;
        const IcePatch2::LargeFileInfo* base = local.Find(file->path);
        if (!base || base->size < 0 || base->checksum.empty())
            continue;
        const auto delta = deltas.find(DeltaFiles::PathOf(base->checksum, file->checksum));
        // Both sizes are compressed bytes; a delta as large as its file saves nothing, so at 400
        // against 400 the file is fetched whole.
        if (delta != deltas.end() && delta->second->size > 0 && delta->second->size < file->size)
            m_uses.push_back(Use{file, delta->second});
    }

    std::unordered_set<std::string> listed;
    for (const auto& partition : lists)
        for (const IcePatch2::LargeFileInfo& info : partition.second)
            listed.insert(info.path);
    for (const auto& entry : local.Files())
    {
        const IcePatch2::LargeFileInfo& info = entry.second;
        // Lists are keyed by the first checksum byte. A local file whose byte has no list here was
        // not compared with the server, so its absence from `listed` says nothing and it must not
        // count as removed.
        if (!info.checksum.empty() && lists.count(info.checksum[0]) && !listed.count(info.path) &&
            !DeltaFiles::IsDelta(info.path))
            m_removals.push_back(info.path);
    }

    const auto isDelta = [](const IcePatch2::LargeFileInfo* info) { return DeltaFiles::IsDelta(info->path); };
    FileSummary::Entries rest;
    std::remove_copy_if(writes.begin(), writes.end(), std::back_inserter(rest), isDelta);
    // Tried as if each delta builds its file; exactly kMostCalls calls still pass.
    if (Calls(rest, ToBuild()).size() > kMostCalls)
    {
        m_uses.clear();
        m_removals.clear();
        return;
    }
    m_used = true;
    // Only from here do the caller's lists change: the returns above leave the deltas in them for
    // the library to fetch as files.
    writes.swap(rest);
    written.erase(std::remove_if(written.begin(), written.end(), isDelta), written.end());
}

std::set<std::string> DeltaPlan::ToBuild() const
{
    std::set<std::string> paths;
    for (const Use& use : m_uses)
        paths.insert(use.file->path);
    return paths;
}

std::vector<std::string> DeltaPlan::Calls(const FileSummary::Entries& writes, const std::set<std::string>& built) const
{
    // What the library must not touch: the files built and the deltas.
    std::set<std::string> kept = built;
    kept.insert(DeltaFiles::kFolder);
    std::vector<std::string> paths;
    paths.reserve(writes.size() + m_removals.size());
    for (const IcePatch2::LargeFileInfo* info : writes)
        if (!kept.count(info->path) && !DeltaFiles::IsDelta(info->path))
            paths.push_back(info->path);
    for (const std::string& path : m_removals)
        if (!kept.count(path))
            paths.push_back(path);
    std::sort(paths.begin(), paths.end());

    // Whether `prefix` holds nothing kept: neither is it kept, nor is
    // anything kept below it.
    const auto clear = [&kept](const std::string& prefix) {
        if (kept.count(prefix))
            return false;
        // The slash keeps siblings apart: with "data/a.bin" kept, "data" is not clear, while a
        // kept "database.bin" does not count as below "data". The first entry from "data/" on is
        // enough to look at, as the set is sorted.
        const auto below = kept.lower_bound(prefix + "/");
        return below == kept.end() || below->compare(0, prefix.size() + 1, prefix + "/") != 0;
    };
    std::vector<std::string> calls;
    std::set<std::string> called;
    for (const std::string& path : paths)
    {
        // The data directory itself stands; to the library "." is everything.
        if (path.empty() || path == ".")
            continue;
        // The shortest folder above it, or the path itself, that is clear. A
        // folder that holds a file built is not: it stands already.
        std::string prefix;
        // With "data/a.bin" built, "data/snd/c.ogg" gives the call "data/snd", because "data" is
        // not clear; "data/b.bin" has no clear folder and becomes a call itself.
        for (std::size_t slash = path.find('/'); prefix.empty() && slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (clear(path.substr(0, slash)))
                prefix = path.substr(0, slash);
        if (prefix.empty() && clear(path))
            prefix = path;
        if (!prefix.empty() && called.insert(prefix).second)
            calls.push_back(prefix);
    }
    return calls;
}
