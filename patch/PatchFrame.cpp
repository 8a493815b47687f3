// Placeholder until the window is built: every operation keeps the contract
// of the header in its simplest form.
#include "patch/PatchFrame.h"

#include "patch/GaugeStatusBar.h"
#include "patch/ScreenRefresher.h"

// The widget pointers start as null and the getters return them unchecked, so a caller must allow
// for null. The clock lambda captures nothing, which lets it convert to the plain function pointer
// Clock.
PatchFrame::PatchFrame(const wxString& title, const wxPoint& pos, const wxSize& size, long style)
    : wxFrame(nullptr, wxID_ANY, title, pos, size, style),
      m_statusBar(nullptr), m_panel(nullptr), m_infoSizer(nullptr), m_currentFile(nullptr),
      m_received(nullptr), m_rate(nullptr), m_startTime(), m_started(false), m_clock([] { return IceUtil::Time::now(); })
{
}

// Defined here because the header only declares ScreenRefresher, and unique_ptr needs the complete
// type to delete it.
PatchFrame::~PatchFrame() = default;

void PatchFrame::SetCommunicator(const Ice::CommunicatorPtr& communicator) { m_communicator = communicator; }
void PatchFrame::ResetProgress(wxString) { m_started = false; }
bool PatchFrame::ShowCalculating() { return true; }
bool PatchFrame::ShowReady() { return true; }
bool PatchFrame::ShowCurrentFile(const std::string&) { return true; }
bool PatchFrame::ShowFileListStart() { return true; }
bool PatchFrame::ShowFileListProgress(Ice::Int) { return true; }
bool PatchFrame::ShowCompleted() { return true; }
// PatchFeedback passes this false to the patcher, so RunPatch skips finish().
bool PatchFrame::OnPatchStart(const std::string&, Ice::Long, Ice::Long, Ice::Long) { return false; }
bool PatchFrame::OnPatchProgress(Ice::Long, Ice::Long, Ice::Long, Ice::Long) { return true; }
