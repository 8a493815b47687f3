// The progress window: a "Patch Information" box with the current file, the
// amount received and the transfer rate, above a status bar with a message,
// a gauge and a percentage. Created hidden; shown only once the user agrees
// to an update. It shows a patch run (PatchProgress) and starts it.
#ifndef LAUNCHER_UI_PATCHFRAME_H
#define LAUNCHER_UI_PATCHFRAME_H

#include "patch/run/PatchProgress.h"
#include "patch/run/PatchRun.h"

#include <Ice/Communicator.h>
#include <IceUtil/Time.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class GaugeStatusBar;
class ScreenRefresher;

class PatchFrame : public wxFrame, public PatchProgress
{
public:
    PatchFrame(const wxString& title, const wxPoint& pos, const wxSize& size, long style);
    ~PatchFrame() override;

    // --- patch run ---------------------------------------------------------
    void SetCommunicator(const Ice::CommunicatorPtr& communicator);

    // Called once the user agreed to an update, before the window shows:
    // asks the launched application to quit.
    void SetStopTarget(std::function<void()> stopTarget) { m_stopTarget = std::move(stopTarget); }

    // One synchronous update of the data directory. A run that does not
    // complete takes the window back to its idle look and leaves m_started
    // false; the result says how it ended.
    const PatchRun::Result& RunPatch();
    void ReportError(const PatchRun::Result& result);

    // The question whether to update; true for Yes. Asked by the first file
    // of a download, and for an update an earlier run downloaded.
    bool AskToUpdate();

    // Shows the window saying that it waits for the application to close,
    // and keeps it on the screen until `ended` is true or `limit` has
    // passed; true when it ended.
    bool WaitUntilEnded(const std::function<bool()>& ended, std::chrono::milliseconds limit);

    // Starts the update script when the patch server published it in the
    // completed run (or in the earlier one whose update is installed now).
    UpdateScriptCheck::Result RunUpdateScript();
    // The script was not the published one: the next start fetches it.
    void ForgetUpdateScript();

    // --- progress display ----------------------------------------------------
    // Each returns true to go on. During a download the user may ask to stop
    // (the close box, the window manager's close, Escape); a Yes to the
    // question that follows makes this and every later operation of the run
    // return false.
    void ResetProgress(wxString status);
    bool ShowCalculating() override;
    bool ShowReady() override;
    bool ShowCurrentFile(const std::string& path) override;
    bool ShowFileListStart() override;
    bool ShowFileListProgress(int percent) override;
    // Asks the user at the first file of a run; false when the user declines.
    bool OnPatchStart(const std::string& path, long long size, long long updated, long long total) override;
    bool OnPatchProgress(long long pos, long long size, long long updated, long long total) override;
    bool OnPatchEnd() override;
    void ShowCompleted() override;

    bool IsStarted() const { return m_started; }
    // The user chose to stop the download under way.
    bool IsStopping() const { return m_stopping; }
    const PatchRun::Result& GetResult() const { return m_result; }
    const PatchRun* GetRun() const { return m_run.get(); }
    GaugeStatusBar* GetGaugeStatusBar() const { return m_statusBar; }
    const ScreenRefresher& GetRefresher() const { return *m_refresher; }
    // The value texts, each set from the latest progress operation first
    // (see UpdateTexts).
    wxStaticText* GetCurrentFileText();
    wxStaticText* GetReceivedText();
    wxStaticText* GetRateText();

    // Sets the value texts from what the progress operations reported last.
    // They keep only the latest file and amounts, and the texts are made
    // when a picture is due: formatting and setting them at every callback
    // cost more than the rest of a fast download's callbacks together.
    void UpdateTexts();

    // The wall clock behind the transfer rate; tests put their own in.
    using Clock = IceUtil::Time (*)();
    void SetClock(Clock clock) { m_clock = clock; }

private:
    void CreateLayout();
    void CreateCurrentFileRow();
    void CreateReceivedRow();
    void CreateRateRow();
    // One width for the row labels, enough for the longest.
    void AlignRowLabels();
    // One width for the values, enough for the longest amounts and rate.
    void FitRowValues();
    // The text of `control`, set only when it differs: GTK lays out and
    // repaints a label for every new text, even the same one.
    static void SetText(wxStaticText* control, const wxString& text);
    // Asks about a pending close request during a download; false once the
    // user chose to stop.
    bool GoOn();

    GaugeStatusBar* m_statusBar;
    wxPanel* m_panel;
    wxStaticBoxSizer* m_infoSizer;
    wxStaticText* m_currentFile;
    wxStaticText* m_received;
    wxStaticText* m_rate;
    std::vector<wxStaticText*> m_rowLabels;
    std::vector<wxStaticText*> m_rowValues;
    Ice::CommunicatorPtr m_communicator;
    IceUtil::Time m_startTime;
    bool m_started;
    bool m_stopping; // the user said Yes to stopping the download
    bool m_finishing; // every byte is in: the library and the run finish
    bool m_asking;   // the question to stop is open

    // The latest values the texts are to show; each flag says the text does
    // not show its value yet.
    struct Latest
    {
        bool file = false;
        std::string filePath;
        bool amounts = false;
        Ice::Long updated = 0;
        Ice::Long total = 0;
        bool rate = false;
        Ice::Long rateBytes = 0;
        Ice::Long rateMs = 0;

        void SetFile(const std::string& path)
        {
            file = true;
            filePath.assign(path);
        }
        void MarkShown() { file = amounts = rate = false; }
    } m_latest;

    Clock m_clock;
    std::unique_ptr<ScreenRefresher> m_refresher;
    std::function<void()> m_stopTarget;
    std::unique_ptr<PatchRun> m_run;
    PatchRun::Result m_result;
};

#endif
