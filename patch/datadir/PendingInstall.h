// The durable record of an update under way: the version it brings (the
// server's top checksum), the files it writes and, when it has one, the
// published entry of its script. It is written before the question, once
// the run knows its plan, and dropped when the player says no. After a yes
// it outlives whatever cuts the update off (a kill, a crash, a power loss, a
// stop, a server that changed its mind, an application that would not
// quit), so that
// - the next start knows which files the broken-off run may have begun, and
//   checks them before the patch library trusts its list (DataDirectory);
// - an update whose files are all in place is installed at the next start,
//   but only while the server still publishes that version.
// The script's start takes the record away itself (it is the start's claim,
// see platform::StartUpdateScript), so a script runs once.
//
// All of it runs on the thread that runs the patch.
#ifndef LAUNCHER_PATCH_PENDINGINSTALL_H
#define LAUNCHER_PATCH_PENDINGINSTALL_H

#include "patch/filelist/FileSummary.h"

#include <IcePatch2/FileInfo.h>

#include <string>

class PendingInstall
{
public:
    struct Update
    {
        std::string version; // 40 hex digits; empty in a record of an older launcher
        FileSummary files;   // what the update writes, its script included
    };

    explicit PendingInstall(const std::string& dataDir);

    // The record's file, the claim of the script's start.
    const std::string& Path() const { return m_path; }

    // Records the update of `version` that writes `files`, whose script is
    // `script` (or none). False, with the reason, when it could not be
    // written.
    bool Record(const Ice::ByteSeq& version, const FileSummary::Entries& files, const IcePatch2::LargeFileInfo* script,
                std::string& error) const;

    bool Exists() const;

    // The record, when there is one that reads.
    bool Read(Update& update) const;

    // Whether the recorded update is in place and has a script to run (its
    // entry `script`, the script's path in the data directory): every
    // recorded file in `local` as recorded (FileSummary::Same). Then
    // `update` is the record.
    bool Due(const FileSummary& local, const std::string& script, Update& update) const;

    // Forgets the record.
    void Drop() const;

private:
    std::string m_path;
};

#endif
