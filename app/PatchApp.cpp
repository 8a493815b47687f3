#include "app/PatchApp.h"

#include "app/PatchSettings.h"
#include "app/SettingsWarningFilter.h"
#include "config/XmlConfigReader.h"
#include "patch/PatchFrame.h"
#include "platform/Platform.h"

#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

wxIMPLEMENT_APP_NO_MAIN(PatchApp);

namespace
{
const char* const kConfigFile = "start.xml";
const char* const kMissingConfig = "Can not find the 'start.xml'";

int g_argc = 0;
char** g_argv = nullptr;

// True when the file exists and its bytes can be read (an empty file can).
bool FileReadable(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    std::fgetc(file);
    const bool readable = !std::ferror(file);
    std::fclose(file);
    return readable;
}

// Shown untranslated, as the publisher's support documents quote it.
[[noreturn]] void FailOnMissingConfig()
{
    wxMessageBox(kMissingConfig, wxMessageBoxCaptionStr, wxOK | wxCENTRE);
    std::exit(-1);
}

// share/locale beside the binary's bin/, both in the build tree and installed.
wxString CatalogPrefix()
{
    wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    exe.RemoveLastDir();
    return exe.GetPath() + wxFILE_SEP_PATH + "share" + wxFILE_SEP_PATH + "locale";
}
} // namespace

void PatchApp::SetCommandLine(int argc, char** argv)
{
    g_argc = argc;
    g_argv = argv;
}

PatchApp::PatchApp()
    : m_targetPid(0)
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
        locale.AddCatalog("language_cn");
    }

    std::unique_ptr<XmlConfigReader> reader(new XmlConfigReader);
    if (!reader->Init() || !FileReadable(kConfigFile))
        FailOnMissingConfig();

    StartTarget(wxString::FromUTF8(reader->Lookup("start/start_prog", kConfigFile)));

    if (!RunPatchPhase())
        return false;
    return true;
}

void PatchApp::StartTarget(const wxString& command)
{
    // wxExecute asserts on a command with no program in it, and on POSIX it
    // returns a process id even for a program that does not exist.
    const wxArrayString words = wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX);
    m_targetPid = (words.empty() || !platform::CanStart(words[0].utf8_string()))
                      ? 0
                      : wxExecute(command, wxEXEC_ASYNC, nullptr);
    if (m_targetPid > 0)
        return;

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
}

void PatchApp::ConfigurePatching()
{
    std::unique_ptr<XmlConfigReader> reader(new XmlConfigReader);
    if (!reader->Init())
        FailOnMissingConfig();

    SettingsWarningFilter::Install();
    m_server = reader->Lookup("start/server", kConfigFile);
    const Ice::PropertiesPtr properties = m_communicator->getProperties();

    const std::string::size_type colon = m_server.find(':');
    if (colon != std::string::npos)
    {
        const std::string port = m_server.substr(colon + 1);
        m_server.erase(colon);
        m_server = "tcp -h " + m_server + " -p " + port;

        if (properties->getPropertyWithDefault("IcePatch2.Endpoints", "").empty())
            properties->setProperty("IcePatch2.Endpoints", m_server);
        if (properties->getPropertyWithDefault("IcePatch2.Directory", "").empty())
            properties->setProperty("IcePatch2.Directory", "update");
        if (properties->getPropertyWithDefault("IcePatch2.Thorough", "").empty())
            properties->setProperty("IcePatch2.Thorough", "0");
        properties->setProperty("IcePatch2.Remove", "0");
    }

    PatchSettings::MapToClientProperties(properties, colon != std::string::npos);
}

bool PatchApp::RunPatchPhase()
{
    PatchFrame* frame = new PatchFrame(_("Update..."), wxDefaultPosition, wxSize(300, 200),
                                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    SettingsWarningFilter::Install();
    try
    {
        m_communicator = Ice::initialize(g_argc, g_argv, Ice::InitializationData(), ICE_INT_VERSION);
    }
    catch (const IceUtil::Exception&)
    {
        return false;
    }

    ConfigurePatching();
    frame->SetCommunicator(m_communicator);
    frame->RunPatch();
    if (frame->IsStarted())
    {
        frame->Show(false);
        frame->Update();
        frame->RunUpdateScript();
    }
    frame->Close();
    // Without a wake-up the loop can sleep before its first idle time and
    // never get to destroy the closed window.
    wxWakeUpIdle();
    return true;
}
