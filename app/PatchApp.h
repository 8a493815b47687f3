// The application object. OnInit does the whole job before the main loop
// runs: it launches the configured application, then brings its files up to
// date from the patch server and hands over to the update script.
#ifndef LAUNCHER_APP_PATCHAPP_H
#define LAUNCHER_APP_PATCHAPP_H

#include <Ice/Ice.h>
#include <wx/app.h>
#include <string>

class PatchApp : public wxApp
{
public:
    PatchApp();
    ~PatchApp() override;

    bool OnInit() override;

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
    // hands over to the update script. False only when no communicator could
    // be made.
    bool RunPatchPhase();

    // The process's own argument vector, for Ice::initialize; set by main().
    static void SetCommandLine(int argc, char** argv);

    long GetTargetPid() const { return m_targetPid; }
    const std::string& GetServer() const { return m_server; }
    const Ice::CommunicatorPtr& GetCommunicator() const { return m_communicator; }
    void SetCommunicator(const Ice::CommunicatorPtr& communicator) { m_communicator = communicator; }

private:
    Ice::CommunicatorPtr m_communicator;
    long m_targetPid;
    std::string m_server;
};

wxDECLARE_APP(PatchApp);

#endif
