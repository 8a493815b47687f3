// Forwards every callback of the IcePatch2 patcher to a PatchProgress and
// its answer back to the patcher, and remembers what a false answer meant:
// the user's "no" to the update, or a stop after the user agreed. With a
// guard, it also refuses each file before the library writes it when a link
// or a folder stands in its way, and hands each downloaded file to the check
// against the server's list; both refusals are thrown (DataDirectory::
// InTheWay, DownloadCheck::Mismatch) and end the run.
//
// Runs on the thread that runs the patch, as the library calls it.
#ifndef LAUNCHER_PATCH_PATCHFEEDBACK_H
#define LAUNCHER_PATCH_PATCHFEEDBACK_H

#include <IcePatch2/ClientUtil.h>

class DataDirectory;
class DownloadCheck;
class PatchProgress;
class QuestionDeadline;

class PatchFeedback : public IcePatch2::PatcherFeedback
{
public:
    explicit PatchFeedback(PatchProgress& progress);

    // Both outlive the run.
    void Guard(const DataDirectory& data, DownloadCheck& check);
    // Paused while the local files are checksummed, stopped at the
    // question (which comes only in time). Outlives the run's prepare().
    void Time(QuestionDeadline* deadline) { m_deadline = deadline; }

    // The run's own downloads (a file built from its delta) go through
    // patchStart and patchProgress as the library's do, with the whole run's
    // counts, and end here: the run checks what it built itself.
    bool BuiltEnd();
    // Before each call of the library's patch() after the run's own
    // downloads: the library counts each call from 0, and is shown counting
    // on from `from` (the first call), or from where the last call ended, of
    // `total` for the whole run.
    void CountOn(Ice::Long from, Ice::Long total);

    bool Agreed() const { return m_agreed; }
    bool Stopped() const { return m_stopped; }

    bool noFileSummary(const std::string& reason) override;
    bool checksumStart() override;
    bool checksumProgress(const std::string& path) override;
    bool checksumEnd() override;
    bool fileListStart() override;
    bool fileListProgress(Ice::Int percent) override;
    bool fileListEnd() override;
    bool patchStart(const std::string& path, Ice::Long size, Ice::Long updated, Ice::Long total) override;
    bool patchProgress(Ice::Long pos, Ice::Long size, Ice::Long updated, Ice::Long total) override;
    bool patchEnd() override;

private:
    // After the user agreed, a false answer stops the run.
    bool Answer(bool goOn);

    // Before the library writes the file in hand.
    void RefuseInTheWay() const;
    // The counts as shown: the library's own call counted on (CountOn).
    void Counted(Ice::Long& updated, Ice::Long& total);

    PatchProgress& m_progress; // outlives the run
    bool m_agreed;
    bool m_stopped;
    const DataDirectory* m_data = nullptr;
    DownloadCheck* m_check = nullptr;
    QuestionDeadline* m_deadline = nullptr;
    IcePatch2::LargeFileInfo m_current; // path and compressed size of the file in hand
    int m_piecesOfCurrent = 0;          // of the file in hand, received before this one
    Ice::Long m_shown = 0;              // the run's bytes shown so far
    Ice::Long m_countedFrom = 0;        // what the library's count starts from (CountOn)
    Ice::Long m_total = 0;              // the run's bytes (CountOn); 0: the library's own count
    bool m_counting = false;            // CountOn came before
};

#endif
