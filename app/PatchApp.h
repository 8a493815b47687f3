// The application object. OnInit does the whole job before the main loop
// runs: it launches the configured application, then brings its files up to
// date from the patch server and hands over to the update script.
#ifndef LAUNCHER_APP_PATCHAPP_H
#define LAUNCHER_APP_PATCHAPP_H

#include <Ice/Ice.h>
#include <wx/app.h>
#include <string>
#include <vector>

class PatchFrame;
class StderrLog;

class PatchApp : public wxApp
{
public:
    PatchApp();
    ~PatchApp() override;

    bool OnInit() override;
    // The main loop's status, or 1 after an agreed update that did not
    // complete.
    int OnRun() override;

    // Launches `command` (program and arguments, as start.xml gives them)
    // without waiting; a failure is reported in a message box.
    void StartTarget(const wxString& command);

    // Asks the launched application to quit and logs the outcome on the
    // status bar of the top window. Does nothing when nothing was launched.
    void StopTarget();

    // Turns the server address from start.xml into the patch client's
    // properties of m_communicator.
    void ConfigurePatching();

    // Creates the progress window and the communicator, runs the patch and
    // hands over to the update script. After an agreed update that did not
    // complete, says why and starts the application again. False only when
    // no communicator could be made.
    bool RunPatchPhase();

    // After the user agreed to an update that is now in place: waits a
    // while for the application to end, then starts the update script. An
    // application that does not end keeps the update for the next start.
    void Install(PatchFrame* frame);

    // After the user agreed to an update that did not complete: says why
    // (unless `reason` is empty: the user stopped it), starts the
    // application again and makes the exit status 1.
    void GiveBack(PatchFrame* frame, const wxString& reason);

    // The process's own arguments in UTF-8, program name first, for Ice's
    // options; set by main().
    static void SetCommandLine(std::vector<std::string> args);
    // Where stderr is also logged once the data directory is known; set by
    // main(), none when unset.
    static void SetStderrLog(StderrLog* log);

    long GetTargetPid() const { return m_targetPid; }
    const std::string& GetServer() const { return m_server; }
    const Ice::CommunicatorPtr& GetCommunicator() const { return m_communicator; }
    void SetCommunicator(const Ice::CommunicatorPtr& communicator) { m_communicator = communicator; }

private:
    Ice::CommunicatorPtr m_communicator; // destroyed by the destructor, on every path
    long m_targetPid;
    std::string m_server;
    wxString m_command; // as launched, to launch again
    int m_exitCode;
};

wxDECLARE_APP(PatchApp);

#endif
