// Whether a signed folder is ready for icepatch2server, which serves what
// icepatch2calc left there, not the files themselves: the summary
// (IcePatch2.sum) must list exactly the manifest's files and folders with
// their checksums, flags and the size of each compressed copy, and each
// compressed copy ("<file>.bz2", beside every non-empty file) must unpack
// to the bytes the manifest signed. A copy left from an earlier version
// (icepatch2calc keeps one newer than its file) would otherwise reach
// players, who then refuse it as not what the publisher signed.
#ifndef LAUNCHER_TOOLS_SERVEDCOPIES_H
#define LAUNCHER_TOOLS_SERVEDCOPIES_H

#include "patch/filelist/FileSummary.h"
#include "patch/release/ReleaseManifest.h"

#include <string>
#include <vector>

class ServedCopies
{
public:
    struct Difference
    {
        std::string what; // e.g. "served copy differs:"
        std::string path; // relative to the folder
    };

    // Reads the folder's summary. `manifestText`: the bytes of its
    // release.manifest, which `manifest` was read from; both must outlive
    // this object.
    ServedCopies(const std::string& dir, const ReleaseManifest& manifest, const std::string& manifestText);

    // The summary's differences from the manifest.
    std::vector<Difference> Summary() const;

    // The compressed copies that do not unpack to the signed bytes, or are
    // not the size the summary gives. Reads every copy.
    std::vector<Difference> Copies() const;

private:
    const std::string m_dir;
    const ReleaseManifest& m_manifest;
    const std::string& m_manifestText;
    FileSummary m_summary;
    FileSummary::ReadResult m_read;
    std::string m_problem; // why the summary cannot be read
};

#endif
