// The durable record of an update the player agreed to whose script has not
// run yet: the files the update writes, the script's published entry among
// them. It is written before the download (and dropped when the player
// says no), so it outlives whatever cuts the update off: a kill, a crash, a
// run that broke off after the last file, an application that would not
// quit. The update is due once every recorded file is in the summary as
// recorded, which the launcher makes sure only checked files are; then the
// next start installs it. The script's start takes the record away itself
// (it is the start's claim, see platform::StartUpdateScript), so the script
// runs once.
#ifndef LAUNCHER_PATCH_PENDINGINSTALL_H
#define LAUNCHER_PATCH_PENDINGINSTALL_H

#include <IcePatch2/FileInfo.h>

#include <string>

class FileSummary;

class PendingInstall
{
public:
    explicit PendingInstall(const std::string& dataDir);

    // The record's file, the claim of the script's start.
    const std::string& Path() const { return m_path; }

    // Records the update that writes `files`, whose script is `script`.
    // False, with the reason, when it could not be written.
    bool Record(const IcePatch2::LargeFileInfoSeq& files, const IcePatch2::LargeFileInfo& script,
                std::string& error) const;

    bool Exists() const;

    // Whether the recorded update is in place: every recorded file in
    // `local` as recorded. Then `script` is the script's entry.
    bool Due(const FileSummary& local, IcePatch2::LargeFileInfo& script) const;

    // Forgets the record.
    void Drop() const;

private:
    std::string m_path;
};

#endif
