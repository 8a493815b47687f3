#include "app/PatchApp.h"

#include "app/StderrLog.h"

#include "config/XmlConfigReader.h"
#include "patch/run/PatchRun.h"
#include "patch/run/PatchSettings.h"
#include "patch/run/SettingsWarningFilter.h"
#include "platform/Platform.h"
#include "ui/PatchFrame.h"

#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(PatchApp);

namespace
{
const char* const kConfigFile = "start.xml";
const char* const kMissingConfig = "Can not find the 'start.xml'";

std::vector<std::string> g_args;
StderrLog* g_stderrLog = nullptr;

// Shown untranslated, as the publisher's support documents quote it; the
// cause goes to stderr.
[[noreturn]] void FailOnMissingConfig(const std::string& why)
{
    std::cerr << "Cannot start: " << kConfigFile << " cannot be used: " << why << "." << std::endl;
    wxMessageBox(kMissingConfig, wxMessageBoxCaptionStr, wxOK | wxCENTRE);
    std::exit(-1);
}

const char* const kNoParser = "no XML parser could be made";

// How long an update waits for the application to end after asking it to
// quit; the update script never runs while it still does.
const std::chrono::seconds kTargetExitWait(20);

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

// Why an update did not complete, in the user's words.
wxString Reason(PatchRun::Failure failure, const std::string& path)
{
    switch (failure)
    {
    case PatchRun::Failure::LinkInTheWay:
        return wxString::Format(_("%s in the update folder is a link, which the update does not write through"),
                                Utf8(path));
    case PatchRun::Failure::InTheWay:
        return wxString::Format(_("%s in the update folder is in the way of the update"), Utf8(path));
    case PatchRun::Failure::Corrupt:
        return wxString::Format(_("the downloaded file %s is not the one the patch server published"), Utf8(path));
    case PatchRun::Failure::ScriptNotStarted:
        return _("the update script could not be started");
    case PatchRun::Failure::Unreachable:
        return _("the patch server cannot be reached");
    case PatchRun::Failure::NoAnswer:
        return _("the patch server does not answer");
    case PatchRun::Failure::RefusedPath:
        return _("the patch server sent a file that does not belong in the update folder");
    case PatchRun::Failure::DiskFull:
        return _("the disk is full");
    case PatchRun::Failure::NotWritable:
        return _("the update folder cannot be written to");
    case PatchRun::Failure::VersionChanged:
        return _("a new version was published during the download");
    case PatchRun::Failure::NotSigned:
        return _("the update is not one its publisher signed");
    case PatchRun::Failure::Stale:
        return _("the publisher's latest release has expired");
    case PatchRun::Failure::None:
    case PatchRun::Failure::NoServer:
    case PatchRun::Failure::Other:
        break;
    }
    return _("the download failed");
}

// For a box that reports a failure: where the log is that the player can
// send to support (the data directory's, or the player's own folder's when
// the data directory cannot be written).
wxString LogNote()
{
    const std::string file = g_stderrLog ? g_stderrLog->Settle() : std::string();
    if (file.empty())
        return wxString();
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(std::filesystem::u8path(file), error);
    return "\n\n" + wxString::Format(_("The log for support is %s"), Utf8(error ? file : whole.u8string()));
}

// Faults of the player's own disk that would stop every start's update: the
// player is told even before being asked, or never learns why. A link in
// the way is refused quietly then, as somebody put it there on purpose.
bool IsToldBeforeAsking(PatchRun::Failure failure)
{
    return failure == PatchRun::Failure::NotWritable || failure == PatchRun::Failure::InTheWay ||
           failure == PatchRun::Failure::DiskFull;
}

// For stderr, where the reasons stay in English.
const char* QuitFailure(platform::QuitResult result)
{
    switch (result)
    {
    case platform::QuitResult::Ok:
        break;
    case platform::QuitResult::BadSignal:
        return "the request is not supported";
    case platform::QuitResult::AccessDenied:
        return "permission denied";
    case platform::QuitResult::NoProcess:
        return "no such process";
    case platform::QuitResult::Error:
        return "it did not end within the wait";
    }
    return "";
}

// share/locale beside the binary's bin/, both in the build tree and installed.
wxString CatalogPrefix()
{
    wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    exe.RemoveLastDir();
    return exe.GetPath() + wxFILE_SEP_PATH + "share" + wxFILE_SEP_PATH + "locale";
}
} // namespace

void PatchApp::SetCommandLine(std::vector<std::string> args)
{
    g_args = std::move(args);
}

void PatchApp::SetStderrLog(StderrLog* log)
{
    g_stderrLog = log;
}

PatchApp::PatchApp()
    : m_targetPid(0), m_exitCode(0)
{
}

PatchApp::~PatchApp()
{
    try
    {
        m_communicator->destroy(); // an empty handle throws, and is ignored the same way
    }
    catch (const IceUtil::Exception&)
    {
    }
}

bool PatchApp::OnInit()
{
    // Lives only while OnInit runs, which is while every text is produced.
    wxLocale locale;
    if (wxLocale::GetSystemLanguage() == wxLANGUAGE_CHINESE_SIMPLIFIED)
    {
        wxLogNull noWarningForMissingSystemLocale;
        wxLocale::AddCatalogLookupPathPrefix(CatalogPrefix());
        locale.Init(wxLANGUAGE_CHINESE_SIMPLIFIED, wxLOCALE_LOAD_DEFAULT);
        locale.AddCatalog(LAUNCHER_CATALOG);
    }

    std::unique_ptr<XmlConfigReader> reader(new XmlConfigReader);
    std::string why;
    if (!reader->Init())
        FailOnMissingConfig(kNoParser);
    if (!XmlConfigReader::CanRead(kConfigFile, why))
        FailOnMissingConfig(why);

    StartTarget(wxString::FromUTF8(reader->Lookup("start/start_prog", kConfigFile)));

    if (!RunPatchPhase())
        return false;
    return true;
}

int PatchApp::OnRun()
{
    const int status = wxApp::OnRun();
    return m_exitCode != 0 ? m_exitCode : status;
}

void PatchApp::StartTarget(const wxString& command)
{
    m_command = command;
    // wxExecute asserts on a command with no program in it, and on POSIX it
    // returns a process id even for a program that does not exist.
    const wxArrayString words = wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX);
    m_targetPid = (words.empty() || !platform::CanStart(words[0].utf8_string()))
                      ? 0
                      : wxExecute(command, wxEXEC_ASYNC | wxEXEC_MAKE_GROUP_LEADER, nullptr);
    if (m_targetPid > 0)
    {
        // From here on the quit request reaches this process and no other.
        platform::HoldProcess(m_targetPid);
        return;
    }

    wxMessageBox(wxString::Format(_("Can't start %s"), command), wxMessageBoxCaptionStr, wxOK | wxCENTRE);
}

void PatchApp::StopTarget()
{
    if (m_targetPid < 1)
        return;

    const platform::QuitResult result = platform::RequestQuit(m_targetPid);
    const int signal = platform::QuitSignalNumber();
    if (result == platform::QuitResult::Ok)
    {
        wxLogStatus(_("Process %ld killed with signal %d."), m_targetPid, signal);
        return;
    }

    // Translated once, at the first failure.
    static const wxString reasons[] = {
        wxString(),
        _("signal not supported"),
        _("permission denied"),
        _("no such process"),
        _("unspecified error"),
    };
    wxLogStatus(_("Failed to kill process %ld with signal %d: %s"), m_targetPid, signal,
                reasons[static_cast<int>(result)]);
    // One that had ended before it was asked is no failure.
    if (result != platform::QuitResult::NoProcess)
        std::cerr << "Could not ask the application (process " << m_targetPid << ") to quit: "
                  << QuitFailure(result) << "." << std::endl;
}

void PatchApp::ConfigurePatching()
{
    std::unique_ptr<XmlConfigReader> reader(new XmlConfigReader);
    if (!reader->Init())
        FailOnMissingConfig(kNoParser);

    m_server = reader->Lookup("start/server", kConfigFile);
    // A further element names the registry of a group of patch servers.
    std::unique_ptr<XmlConfigReader> registryReader(new XmlConfigReader);
    if (!registryReader->Init())
        FailOnMissingConfig(kNoParser);
    const std::string registry = registryReader->Lookup("start/registry", kConfigFile);
    m_server = PatchSettings::Configure(m_communicator->getProperties(), m_server, registry);

    // The publisher's keys: each <publickey> element one.
    std::unique_ptr<XmlConfigReader> keyReader(new XmlConfigReader);
    if (!keyReader->Init())
        FailOnMissingConfig(kNoParser);
    keyReader->Lookup("start/publickey", kConfigFile);
    std::string keys;
    for (const std::string& key : keyReader->Occurrences())
        keys += (keys.empty() ? "" : " ") + key;
    m_communicator->getProperties()->setProperty(PatchSettings::kPublicKeysProperty, keys);
    m_communicator->getProperties()->setProperty(PatchSettings::kPublicKeyElementsProperty,
                                                 std::to_string(keyReader->Seen()));
}

void PatchApp::Install(PatchFrame* frame)
{
    // Every process the application started: a wrapper that ended while
    // the game it started runs on is not the game's end.
    const bool ended = m_targetPid < 1 || frame->WaitUntilEnded([this] { return !platform::TreeIsRunning(m_targetPid); },
                                                                 kTargetExitWait);
    frame->Show(false);
    frame->Update();
    if (!ended)
    {
        // The script would replace files the application holds open; the
        // download is kept and the next start installs it.
        std::cerr << "Update not installed yet: the application (process " << m_targetPid
                  << ") is still running " << kTargetExitWait.count() << " s after it was asked to quit."
                  << std::endl;
        wxMessageBox(_("The update has been downloaded, but the application is still running.\nIt will be "
                       "installed the next time you start the application."),
                     _("Update"), wxOK | wxICON_INFORMATION);
        return;
    }
    switch (frame->RunUpdateScript())
    {
    case UpdateScriptCheck::Result::Published:
    case UpdateScriptCheck::Result::Missing:
    case UpdateScriptCheck::Result::NotPublished:
        return;
    case UpdateScriptCheck::Result::OutsideData:
    case UpdateScriptCheck::Result::Mismatch:
        frame->ForgetUpdateScript();
        GiveBack(frame, Reason(PatchRun::Failure::Corrupt, PatchSettings::kUpdateScript));
        return;
    case UpdateScriptCheck::Result::NotStarted:
        GiveBack(frame, Reason(PatchRun::Failure::ScriptNotStarted, std::string()));
        return;
    }
}

void PatchApp::GiveBack(PatchFrame* frame, const wxString& reason)
{
    // The application was asked to quit for an update that did not come:
    // the user gets it back, and is told why unless they stopped.
    frame->Show(false);
    if (!reason.empty())
        wxMessageBox(wxString::Format(_("The update could not be completed: %s.\nThe application will start "
                                        "again; the update continues next time."),
                                      reason) +
                         LogNote(),
                     _("Update"), wxOK | wxICON_WARNING);
    if (!platform::TreeIsRunning(m_targetPid))
        StartTarget(m_command);
    m_exitCode = 1;
}

bool PatchApp::RunPatchPhase()
{
    PatchFrame* frame = new PatchFrame(_("Update..."), wxDefaultPosition, wxSize(300, 200),
                                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    SettingsWarningFilter::Install();
    try
    {
        // Ice takes its options out of the vector it is given: a copy, so the
        // process's own stays whole.
        std::vector<char*> args;
        for (std::string& arg : g_args)
            args.push_back(&arg[0]);
        args.push_back(nullptr);
        int argc = static_cast<int>(g_args.size());
        Ice::InitializationData init;
        init.properties = Ice::createProperties(argc, args.data());
        PatchSettings::ApplyClientDefaults(init.properties);
        m_communicator = Ice::initialize(init, ICE_INT_VERSION);
    }
    catch (const IceUtil::Exception& ex)
    {
        std::string reason = ex.what();
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        std::cerr << "Cannot start the update: the Ice options cannot be used: " << reason << std::endl;
        return false;
    }

    ConfigurePatching();
    if (g_stderrLog)
        g_stderrLog->SetDataDirectory(PatchSettings::Read(m_communicator->getProperties()).directory);
    frame->SetCommunicator(m_communicator);
    frame->SetStopTarget([this] { StopTarget(); });
    const PatchRun::Result& result = frame->RunPatch();
    if (!result.lastScriptFailed.empty())
        // Told once: the update is offered again (its record came back).
        wxMessageBox(wxString::Format(_("The last update could not be installed: its script ended with exit status "
                                        "%s.\nIt is offered again."),
                                      Utf8(result.lastScriptFailed)) +
                         LogNote(),
                     _("Update"), wxOK | wxICON_WARNING);
    bool install = frame->IsStarted();
    if (result.outcome == PatchRun::Outcome::ReadyToInstall && frame->AskToUpdate())
    {
        StopTarget();
        install = true;
    }
    if (install)
        Install(frame);
    else if (result.agreed)
        GiveBack(frame, result.outcome == PatchRun::Outcome::Failed ? Reason(result.failure, result.path)
                                                                    : wxString());
    else if (result.outcome == PatchRun::Outcome::Failed && result.failure == PatchRun::Failure::Stale &&
             result.firstTold)
        // Once a release: the player learns that updates stopped, and since when.
        wxMessageBox(wxString::Format(_("Updates are paused: the publisher's latest release expired on %s.\nThe "
                                        "application runs as it is; a new release will be installed as usual."),
                                      Utf8(result.since)),
                     _("Update"), wxOK | wxICON_INFORMATION);
    else if (result.outcome == PatchRun::Outcome::Failed && IsToldBeforeAsking(result.failure))
        wxMessageBox(wxString::Format(_("The application's files cannot be updated: %s."),
                                      Reason(result.failure, result.path)) +
                         LogNote(),
                     _("Update"), wxOK | wxICON_WARNING);
    frame->Close();
    // Without a wake-up the loop can sleep before its first idle time and
    // never get to destroy the closed window.
    wxWakeUpIdle();
    return true;
}
