// Brings the files of a run that have a delta (DeltaPlan::Choose) up to
// date from it, after the user's yes and before the library downloads the
// rest: for each, the delta is fetched through the stand-in, built beside
// the file (DeltaBuild), checked as the download check checks a download
// (the list's checksum, and for a signed release the delta's and the
// file's signed size and SHA-256), and only then put in the file's place.
// The question, the refusal of links in the way and the progress go through
// the run's PatchFeedback as for the library's downloads, counting the
// bytes that cross the line.
//
// A delta that cannot build its file (missing on the server, damaged, made
// for another base, too large) leaves that file to the library, to fetch
// whole, and says so on stderr. A failure of the line or of the disk ends
// the run as it would end the library's download: it is thrown.
//
// Runs on the run's thread, which waits there for the network as the
// library's downloads do.
#ifndef LAUNCHER_PATCH_DELTADOWNLOAD_H
#define LAUNCHER_PATCH_DELTADOWNLOAD_H

#include "patch/release/ReleaseManifest.h"
#include "patch/run/DeltaPlan.h"

#include <IcePatch2/FileInfo.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class DownloadCheck;
class FileServerStandIn;
class PatchFeedback;

class DeltaDownload
{
public:
    enum class Result
    {
        Done,     // every file tried; those built are in Built()
        Declined, // the user said no at the first
        Stopped   // the user stopped the download
    };

    // `sizes` and `digests`: a signed release's, by path (empty when not
    // signed); `budget`: the most a file of an unsigned release may be.
    DeltaDownload(const std::string& dataDir, FileServerStandIn& server, PatchFeedback& feedback,
                  const DownloadCheck& check, const std::map<std::string, std::uint64_t>& sizes,
                  const std::map<std::string, ReleaseManifest::Sha256>& digests, std::uint64_t budget);

    // Builds the files of `uses`; `rest` is what the run downloads besides,
    // in compressed bytes, for the run's total.
    Result Run(const std::vector<DeltaPlan::Use>& uses, Ice::Long rest);

    // The files built, by path.
    const std::set<std::string>& Built() const { return m_built; }
    // The bytes fetched, the deltas' compressed bytes, whether they built a
    // file or not.
    Ice::Long Fetched() const { return m_fetched; }

private:
    // Builds one file; false when the user stopped it. Throws
    // DeltaBuild::Unusable when the delta cannot build it.
    bool Build(const DeltaPlan::Use& use, Ice::Long total);

    const std::string m_dataDir;
    FileServerStandIn& m_server;
    PatchFeedback& m_feedback;
    const DownloadCheck& m_check;
    const std::map<std::string, std::uint64_t> m_sizes;
    const std::map<std::string, ReleaseManifest::Sha256> m_digests;
    const std::uint64_t m_budget;
    std::set<std::string> m_built;
    Ice::Long m_fetched = 0;
};

#endif
