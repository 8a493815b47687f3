// One synchronous update of the data directory from the patch server, with
// a PatchProgress to show it and to ask the user. The run works from one
// published version: the server's list, checked for paths outside the data
// directory before anything is written, and the version still the same at
// the end. After a completed run the local summary is the server's list.
#ifndef LAUNCHER_PATCH_PATCHRUN_H
#define LAUNCHER_PATCH_PATCHRUN_H

#include "patch/FileSummary.h"
#include "patch/PatchSettings.h"

#include <Ice/Communicator.h>

#include <string>

class PatchProgress;

class PatchRun
{
public:
    enum class Outcome
    {
        NothingNew, // the data directory was up to date
        Declined,   // the user said no to the update
        Completed,  // the user agreed and every file is in place
        Stopped,    // the user agreed, then stopped the download
        Failed      // the run broke off, before or after the user agreed
    };

    // Why a run failed, in the terms a user can act on.
    enum class Failure
    {
        None,
        NoServer,       // no patch server is configured
        Unreachable,    // the server cannot be reached, or went away
        NoAnswer,       // the server stopped answering
        RefusedPath,    // the server named a file outside the data directory
        DiskFull,
        NotWritable,    // the data directory cannot be written
        VersionChanged, // a new version was published during the run
        Other
    };

    struct Result
    {
        Outcome outcome = Outcome::Failed;
        Failure failure = Failure::None;
        std::string detail; // what failed, for stderr
        bool agreed = false; // the user said yes before the run ended
    };

    PatchRun(const Ice::CommunicatorPtr& communicator, PatchProgress& progress);

    // Runs the patch. A failure writes one line to stderr (none when no
    // server is configured) and is never thrown; after the user's yes it
    // also removes the partial downloads.
    Result Run();

    // After a completed run: starts the update script when the server
    // published it in this run. True when it was started.
    bool StartUpdateScript() const;

    const PatchSettings& Settings() const { return m_settings; }
    const FileSummary& Published() const { return m_published; }

private:
    Result Patch();
    void RemovePartialDownloads() const;

    const Ice::CommunicatorPtr m_communicator;
    PatchProgress& m_progress;
    PatchSettings m_settings;
    FileSummary m_published;
    std::map<int, IcePatch2::LargeFileInfoSeq> m_fetched;
};

#endif
