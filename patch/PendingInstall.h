// The durable record that a downloaded version's update script has yet to
// run: written once every file of the version is in place and checked,
// before the summary that says so, and taken away by the script's start
// itself (it is the start's claim, see platform::StartUpdateScript). So a
// launcher cut off anywhere between the download and the script leaves the
// record, the next start installs the update, and the script runs once.
//
// It holds the checksum of the script that the version published: a record
// whose script is no longer on the disk as published is void.
#ifndef LAUNCHER_PATCH_PENDINGINSTALL_H
#define LAUNCHER_PATCH_PENDINGINSTALL_H

#include <IcePatch2/FileInfo.h>

#include <string>

class PendingInstall
{
public:
    explicit PendingInstall(const std::string& dataDir);

    // The record's file, the claim of the script's start.
    const std::string& Path() const { return m_path; }

    // Records that the script published as `script` is due. False, with the
    // reason, when it could not be written.
    bool Record(const IcePatch2::LargeFileInfo& script, std::string& error) const;

    // The script's entry as recorded, or false when nothing is due (no
    // record, or one this launcher did not write).
    bool Due(IcePatch2::LargeFileInfo& script) const;

    // Forgets the record.
    void Drop() const;

private:
    std::string m_path;
};

#endif
