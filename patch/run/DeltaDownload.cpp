/*
 * Builds files from downloaded deltas, one after the other, and leaves those that fail to be
 * fetched whole. Run keeps the progress total right and turns a failed delta into a message; Build
 * does the transfer, the checks and the commit for one file. They share m_fetched, the bytes
 * received over all deltas.
 */
#include "patch/run/DeltaDownload.h"

#include "patch/datadir/DeltaBuild.h"
#include "patch/datadir/DownloadCheck.h"
#include "patch/run/PatchFeedback.h"
#include "patch/server/FileFetch.h"
#include "patch/server/FileServerStandIn.h"

#include <iostream>
#include <memory>

DeltaDownload::DeltaDownload(const std::string& dataDir, FileServerStandIn& server, PatchFeedback& feedback,
                             const DownloadCheck& check, const std::map<std::string, std::uint64_t>& sizes,
                             const std::map<std::string, ReleaseManifest::Sha256>& digests, std::uint64_t budget)
    : m_dataDir(dataDir), m_server(server), m_feedback(feedback), m_check(check), m_sizes(sizes), m_digests(digests),
      m_budget(budget)
{
}

DeltaDownload::Result DeltaDownload::Run(const std::vector<DeltaPlan::Use>& uses, Ice::Long rest)
{
    Ice::Long total = rest;
    for (const DeltaPlan::Use& use : uses)
        total += use.delta->size;
    for (const DeltaPlan::Use& use : uses)
    {
        // Lets the total be corrected after a failure. For a file of 5000 whose delta of 800 broke
        // off after 300, it grows by 5000 - (800 - 300) = 4500, so it covers the 300 received plus
        // the whole file.
        const Ice::Long before = m_fetched;
        try
        {
            // Build returns false only when the feedback says stop; whether the user had agreed
            // before tells Stopped from Declined. Unusable deltas come as exceptions instead.
            if (!Build(use, total))
                return m_feedback.Agreed() ? Result::Stopped : Result::Declined;
            // Reached only after the commit, so a path in m_built has its new content in place.
            m_built.insert(use.file->path);
            continue;
        }
        catch (const DeltaBuild::Unusable& why)
        {
            std::cerr << "Fetching `" << use.file->path << "' whole: its delta " << use.delta->path << " cannot build it ("
                      << why.what() << ")." << std::endl;
        }
        catch (const IcePatch2::FileAccessException& ex)
        {
            std::cerr << "Fetching `" << use.file->path << "' whole: the patch server cannot send its delta "
                      << use.delta->path << " (" << ex.reason << ")." << std::endl;
        }
        // The whole file comes instead; what did not come of the delta won't.
        total += use.file->size - (use.delta->size - (m_fetched - before));
    }
    return Result::Done;
}

bool DeltaDownload::Build(const DeltaPlan::Use& use, Ice::Long total)
{
    const IcePatch2::LargeFileInfo& file = *use.file;
    const IcePatch2::LargeFileInfo& delta = *use.delta;
    // The first is where the user is asked.
    if (!m_feedback.patchStart(file.path, delta.size, m_fetched, total))
        return false;
    // The library's files come meanwhile.
    m_server.ReadAheadNow();
    const auto signedSize = [this](const std::string& path, std::uint64_t otherwise) {
        const auto size = m_sizes.find(path);
        return size == m_sizes.end() ? otherwise : size->second;
    };
    // Unsigned, a delta unpacks to no more than the whole file would cost.
    DeltaBuild build(m_dataDir, file.path, signedSize(delta.path, static_cast<std::uint64_t>(file.size)),
                     signedSize(file.path, m_budget), m_check.Signed(file.path));
    const std::unique_ptr<FileFetch> fetch = m_server.Fetch(delta.path, delta.size);
    Ice::Long pos = 0;
    Ice::ByteSeq piece;
    while (fetch->Next(piece))
    {
        pos += static_cast<Ice::Long>(piece.size());
        // Counted before Feed, which may throw: Run's correction then includes this piece.
        m_fetched += static_cast<Ice::Long>(piece.size());
        build.Feed(piece.data(), piece.size());
        if (!m_feedback.patchProgress(pos, delta.size, m_fetched, total))
            return false;
    }
    build.Finish();
    // A delta without a signed digest skips this test and is judged by its result alone. If only
    // the size is missing, the 0 makes any non-empty delta unusable.
    const auto digest = m_digests.find(delta.path);
    if (digest != m_digests.end() &&
        (build.DeltaSha256() != digest->second || build.DeltaSize() != signedSize(delta.path, 0)))
        throw DeltaBuild::Unusable("it is not the delta its publisher signed");
    // The last test before Commit, and made for unsigned files too: a sound delta applied to an
    // altered local file would show here.
    if (!m_check.Matches(file.path, build.ResultChecksum(), build.ResultSha256()))
        throw DeltaBuild::Unusable("it made a file that is not the one the patch server published");
    build.Commit(file.executable);
    return m_feedback.BuiltEnd();
}
