/*
 * Keeps the record as a FileSummary in one file under the data directory. The object holds only
 * that file's path, so Exists and Due look at the disk anew each time, also after a restart.
 */
#include "patch/PendingInstall.h"

#include "patch/FileSummary.h"
#include "patch/PatchSettings.h"
#include "platform/Platform.h"

#include <cstdio>

namespace
{
const char* const kFileName = "launcher.pending";
} // namespace

PendingInstall::PendingInstall(const std::string& dataDir) : m_path(dataDir + "/" + kFileName)
{
}

bool PendingInstall::Record(const IcePatch2::LargeFileInfoSeq& files, const IcePatch2::LargeFileInfo& script,
                            std::string& error) const
{
    FileSummary update;
    for (const IcePatch2::LargeFileInfo& info : files)
        update.Add(info);
    update.Add(script);
    return update.Save(m_path, error);
}

bool PendingInstall::Exists() const
{
    // Anything at the path counts, even a record that Due cannot read.
    return platform::Examine(m_path) != platform::EntryKind::Missing;
}

bool PendingInstall::Due(const FileSummary& local, IcePatch2::LargeFileInfo& script) const
{
    FileSummary update;
    std::string ignored;
    if (FileSummary::Read(m_path, update, ignored) != FileSummary::ReadResult::Read)
        return false;
    const IcePatch2::LargeFileInfo* recordedScript = update.Find(PatchSettings::kUpdateScript);
    if (!recordedScript)
        return false;
    for (const auto& entry : update.Files())
    {
        const IcePatch2::LargeFileInfo* here = local.Find(entry.first);
        // Sizes are compared only by sign: with equal checksums a recorded 10 matches a local 12,
        // but not -1.
        if (!here || here->checksum != entry.second.checksum || (here->size < 0) != (entry.second.size < 0))
            return false;
    }
    script = *recordedScript;
    return true;
}

void PendingInstall::Drop() const
{
    std::remove(m_path.c_str());
}
