// The patch run and the update-script hand-off of the progress window.
#include "patch/PatchFrame.h"

#include "app/PatchSettings.h"
#include "patch/PatchFeedback.h"
#include "patch/PathCheckingFileServer.h"
#include "patch/UpdateScriptCheck.h"
#include "platform/Platform.h"

#include <IcePatch2/ClientUtil.h>
#include <wx/intl.h>

#include <iostream>
#include <stdexcept>

void PatchFrame::RunPatch()
{
    try
    {
        const IcePatch2::PatcherFeedbackPtr feedback = new PatchFeedback(this);
        const PatchSettings settings = PatchSettings::Read(m_communicator->getProperties());
        if (settings.proxy.empty())
            throw std::runtime_error("no patch server is configured");

        const IcePatch2::FileServerPrx server =
            IcePatch2::FileServerPrx::checkedCast(m_communicator->stringToProxy(settings.proxy));
        if (!server)
            throw std::runtime_error("`" + settings.proxy + "' is not a patch server");

        // The patcher talks to the real server through a stand-in that
        // refuses paths outside the data directory before any is written.
        const PathCheckingFileServer::Binding checked(server);
        const IcePatch2::PatcherPtr patcher = IcePatch2::PatcherFactory::create(
            checked.Proxy(), feedback, settings.directory, settings.thorough, settings.chunkSize, settings.remove);

        if (patcher->prepare() && patcher->patch(""))
            patcher->finish();
    }
    catch (const std::exception& ex) // every Ice failure, and the patcher library's own
    {
        ReportError(ex);
    }
    catch (const std::string&) // older patcher libraries throw their messages
    {
        ResetProgress(_("Ready..."));
    }
}

void PatchFrame::ReportError(const std::exception&)
{
    ResetProgress(_("Ready..."));
}

void PatchFrame::RunUpdateScript()
{
    const std::string script = platform::UpdateScriptPath();
    const std::string dataDir = m_communicator ? PatchSettings::Read(m_communicator->getProperties()).directory
                                               : std::string("update");
    const UpdateScriptCheck::Result result = UpdateScriptCheck::Check(script, dataDir);
    if (result == UpdateScriptCheck::Result::Published)
        platform::StartUpdateScript();
    else if (result != UpdateScriptCheck::Result::Missing)
        std::cerr << UpdateScriptCheck::Describe(result, script) << std::endl;
}
