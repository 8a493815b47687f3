// Which files of a run are built from a delta (see DeltaFiles) instead of
// downloaded whole, and how the patch library is then asked for the rest.
//
// The library writes every change it found, unless told a path at a time:
// patch(dir) writes, and where it removes files removes, exactly the
// entries at `dir` or below it. So the rest goes to it as the fewest such
// paths that hold none of the files built and none of the deltas (which
// the launcher never downloads as files), in the order of its own list.
//
// The run's thread.
#ifndef LAUNCHER_PATCH_DELTAPLAN_H
#define LAUNCHER_PATCH_DELTAPLAN_H

#include "patch/filelist/FileSummary.h"

#include <IcePatch2/FileInfo.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class DeltaPlan
{
public:
    // A file to build, and the delta that builds it.
    struct Use
    {
        const IcePatch2::LargeFileInfo* file = nullptr;
        const IcePatch2::LargeFileInfo* delta = nullptr;
    };

    // More calls than this and the library would spend longer finding each
    // call's files than a delta saves: the run then leaves the deltas to it
    // as files.
    static const std::size_t kMostCalls;

    // Made before the question, from the local summary as the library holds
    // it and the server's lists the run works from. Unless `used`, the run
    // is the library's alone, deltas and all, as for a release without them.
    // Otherwise the deltas are taken out of `writes` and `written` (the
    // run's writes and its changes of content, by path, pointing into the
    // lists), and the files of `uses` are built from theirs.
    DeltaPlan(const FileSummary& local, const std::map<int, IcePatch2::LargeFileInfoSeq>& lists,
              FileSummary::Entries& writes, FileSummary::Entries& written);

    bool Used() const { return m_used; }
    const std::vector<Use>& Uses() const { return m_uses; }
    // The paths of the files of Uses().
    std::set<std::string> ToBuild() const;

    // The paths to hand to patch(), in order, for the library to write every
    // entry of `writes` and to remove what it removes, but nothing at a path
    // of `built` and nothing of the deltas.
    std::vector<std::string> Calls(const FileSummary::Entries& writes, const std::set<std::string>& built) const;

private:
    bool m_used = false;
    std::vector<Use> m_uses;
    // The files the library removes where it removes files: those of the
    // partitions it fetched that the lists no longer hold.
    std::vector<std::string> m_removals;
};

#endif
