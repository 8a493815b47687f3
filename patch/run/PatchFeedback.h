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

    PatchProgress& m_progress; // outlives the run
    bool m_agreed;
    bool m_stopped;
    const DataDirectory* m_data = nullptr;
    DownloadCheck* m_check = nullptr;
    QuestionDeadline* m_deadline = nullptr;
    IcePatch2::LargeFileInfo m_current; // path and compressed size of the file in hand
    int m_piecesOfCurrent = 0;          // of the file in hand, received before this one
};

#endif
