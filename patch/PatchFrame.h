// The progress window: a "Patch Information" box with the current file, the
// amount received and the transfer rate, above a status bar with a message,
// a gauge and a percentage. Created hidden; shown only once the user agrees
// to an update. It also drives the patch run and the update-script hand-off.
#ifndef LAUNCHER_PATCH_PATCHFRAME_H
#define LAUNCHER_PATCH_PATCHFRAME_H

#include <Ice/Ice.h>
#include <IceUtil/Time.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <exception>
#include <memory>
#include <string>

class GaugeStatusBar;
class ScreenRefresher;

class PatchFrame : public wxFrame
{
public:
    PatchFrame(const wxString& title, const wxPoint& pos, const wxSize& size, long style);
    ~PatchFrame() override;

    // --- patch run ---------------------------------------------------------
    void SetCommunicator(const Ice::CommunicatorPtr& communicator);

    // One synchronous update of the data directory. Any failure (Ice, the
    // patcher library, a refused path) takes the window back to its idle
    // look and leaves m_started false.
    void RunPatch();
    void ReportError(const std::exception& ex);

    // Starts the update script when the patch server published it.
    void RunUpdateScript();

    // --- progress display (each returns true: go on) -------------------------
    void ResetProgress(wxString status);
    bool ShowCalculating();
    bool ShowReady();
    bool ShowCurrentFile(const std::string& path);
    bool ShowFileListStart();
    bool ShowFileListProgress(Ice::Int percent);
    bool ShowCompleted();
    // Asks the user at the first file of a run; false when the user declines.
    bool OnPatchStart(const std::string& path, Ice::Long size, Ice::Long updated, Ice::Long total);
    bool OnPatchProgress(Ice::Long pos, Ice::Long size, Ice::Long updated, Ice::Long total);

    bool IsStarted() const { return m_started; }
    GaugeStatusBar* GetGaugeStatusBar() const { return m_statusBar; }
    wxStaticText* GetCurrentFileText() const { return m_currentFile; }
    wxStaticText* GetReceivedText() const { return m_received; }
    wxStaticText* GetRateText() const { return m_rate; }

    // The wall clock behind the transfer rate; tests put their own in.
    using Clock = IceUtil::Time (*)();
    void SetClock(Clock clock) { m_clock = clock; }

private:
    void CreateLayout();
    void CreateCurrentFileRow();
    void CreateReceivedRow();
    void CreateRateRow();

    GaugeStatusBar* m_statusBar;
    wxPanel* m_panel;
    wxStaticBoxSizer* m_infoSizer;
    wxStaticText* m_currentFile;
    wxStaticText* m_received;
    wxStaticText* m_rate;
    Ice::CommunicatorPtr m_communicator;
    IceUtil::Time m_startTime;
    bool m_started;

    Clock m_clock;
    std::unique_ptr<ScreenRefresher> m_refresher;
};

#endif
