// One synchronous update of the data directory from the patch server, with
// a PatchProgress to show it and to ask the user. The run holds the data
// directory alone, and works from one published version: the server's list,
// checked for paths outside the data directory and for links in the way
// before anything is written, every downloaded file checked against it, and
// the version still the same at the end. After a completed run the local
// summary is the server's list, and the update script is recorded as due
// until its start takes the record.
//
// Threads: the run, its PatchProgress and its PatchFeedback are on the
// thread that calls Run() (the launcher's GUI thread); Ice's threads reach
// only the stand-in it owns (FileServerStandIn) and the download check's
// thread only DownloadCheck.
#ifndef LAUNCHER_PATCH_PATCHRUN_H
#define LAUNCHER_PATCH_PATCHRUN_H

#include "patch/filelist/FileSummary.h"
#include "patch/run/PatchSettings.h"
#include "patch/release/SignedRelease.h"
#include "patch/run/UpdateScriptCheck.h"

#include <Ice/Communicator.h>
#include <IcePatch2/ClientUtil.h>
#include <IcePatch2/FileServer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DeltaPlan;
class DownloadCheck;
class FileServerStandIn;
class PatchFeedback;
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
        Failed,     // the run broke off, before or after the user agreed
        Busy,       // another launcher is updating the data directory
        // An earlier run downloaded a version whose script has not run (it
        // was cut off, or the application would not quit): nothing was
        // asked or fetched, the update is to be installed.
        ReadyToInstall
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
        NotWritable,    // the data directory cannot be created or written
        LinkInTheWay,   // a link stands where the run writes (Result::path)
        InTheWay,       // a folder where a file goes, or the other way round (Result::path)
        Corrupt,        // a downloaded file is not what the server's list says (Result::path)
        VersionChanged, // a new version was published during the run
        ScriptNotStarted, // the update is in place, but its script could not be started
        NotSigned,      // with the publisher's keys: not a release they signed, or an older one
        Stale,          // with the publisher's keys: the release offered is past its date (updates frozen)
        Other
    };

    struct Result
    {
        Outcome outcome = Outcome::Failed;
        Failure failure = Failure::None;
        std::string detail; // what failed, for stderr
        std::string path;   // the file a failure is about, as in the data directory
        bool agreed = false; // the user said yes before the run ended
        std::string since;   // Stale: when the release offered expired (UTC)
        // The status of the last update script when it failed ("2", or "1 or
        // more" where only that is known), told once; "" otherwise.
        std::string lastScriptFailed;
        bool firstTold = false; // Stale: the first start to meet that release, which tells the player
    };

    PatchRun(const Ice::CommunicatorPtr& communicator, PatchProgress& progress);

    // Runs the patch. A failure writes one line to stderr (none when no
    // server is configured), as does finding the directory busy; nothing is
    // thrown. After the user's yes a failure also removes the partial
    // downloads.
    Result Run();

    // After a completed run, or one ReadyToInstall: starts the update script
    // when it is the one the server published (the record of it as due is
    // the start's claim). Says on stderr why a script was not started,
    // unless the version has none.
    UpdateScriptCheck::Result StartUpdateScript();

    // The script is not the one the version published: its record and its
    // entry in the summary go, so the next start fetches it again.
    void ForgetUpdateScript();

    const PatchSettings& Settings() const { return m_settings; }
    const FileSummary& Published() const { return m_published; }

private:
    Result Patch();
    // What a failure line names beside its cause: this launcher's version,
    // the patch server and the registry that names it.
    std::string Where() const;
    // How the last update script ended, read once: its failed status, or "".
    std::string TakeScriptReport() const;
    // The patch server the settings name, checked to be one.
    IcePatch2::FileServerPrx ServerProxy() const;
    // With replicas: why the registry that names them cannot be asked
    // (asked once more, briefly), or "" when it answers or there is none.
    std::string RegistryOutOfReach() const;
    // How long the registry is given to answer when a run failed.
    static const int kRegistryCheckMs = 2000;
    // Whether an update the player agreed to earlier is in place and awaits
    // its script; then `version` is the version it belongs to. A record
    // whose script is no longer on the disk as published is dropped.
    bool InstallDue(std::string& version);
    // Records the update about to be asked for, of `version` (see
    // PendingInstall); true when it did. Throws when it cannot write.
    bool RecordUpdate(const FileSummary& local, const FileSummary::Entries& writes, const Ice::ByteSeq& version);
    // Throws FileServerStandIn::RefusedPath when the server's lists, with
    // the `local` entries of the partitions it did not send, name two paths
    // that Windows takes for one file.
    void RefuseCaseClashes(const FileSummary& local) const;
    // After the user's yes, a run with deltas: the files `deltas` builds,
    // then the rest from the library, call by call. False when the user said
    // no or stopped. Throws what ends the run.
    bool PatchWithDeltas(IcePatch2::Patcher& patcher, const DeltaPlan& deltas, PatchFeedback& feedback,
                         FileServerStandIn& server, const DownloadCheck& check, const FileSummary::Entries& writes,
                         const FileSummary::Entries& written, std::uint64_t budget);
    // The most the files of `downloads` may unpack to together: the disk
    // cannot be filled by them.
    std::uint64_t UnpackBudget(const std::vector<const IcePatch2::LargeFileInfo*>& downloads) const;
    // For a Stale failure: since when, and whether this start is the first
    // to meet that release.
    void NoteStale(const std::exception_ptr& failure, Result& result) const;
    // The folders among `writes` that are not there yet.
    std::vector<std::string> MissingFolders(const FileSummary::Entries& writes) const;
    // After a "no": removes what the library made before it asked.
    void Undo(const std::vector<std::string>& newFolders) const;
    void RemovePartialDownloads() const;

    const Ice::CommunicatorPtr m_communicator;
    PatchProgress& m_progress;
    PatchSettings m_settings;
    FileSummary m_published;
    std::map<int, IcePatch2::LargeFileInfoSeq> m_fetched;
    std::unique_ptr<SignedRelease> m_signed; // made from the settings when the run reads them
    std::string m_lastScriptFailed;
};

#endif
