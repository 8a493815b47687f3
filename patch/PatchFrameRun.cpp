// The patch run and the update-script hand-off of the progress window.
#include "patch/PatchFrame.h"

#include "app/PatchSettings.h"
#include "patch/PatchFeedback.h"
#include "patch/PathCheckingFileServer.h"
#include "patch/UpdateScriptCheck.h"
#include "platform/Platform.h"

#include <IcePatch2/ClientUtil.h>
#include <wx/intl.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace
{
// Sets one property for the life of the scope, then puts the old value back.
class PropertyOverride
{
public:
    PropertyOverride(const Ice::PropertiesPtr& properties, const std::string& name, const std::string& value)
        : m_properties(properties), m_name(name), m_old(properties->getProperty(name))
    {
        m_properties->setProperty(m_name, value);
    }
    ~PropertyOverride() { m_properties->setProperty(m_name, m_old); }
    PropertyOverride(const PropertyOverride&) = delete;
    PropertyOverride& operator=(const PropertyOverride&) = delete;

private:
    const Ice::PropertiesPtr m_properties;
    const std::string m_name;
    const std::string m_old;
};

// The patcher that the library makes from a server proxy leaves its log
// handle unset and closes a wild pointer when a run ends before the file
// list is in; the one made from the communicator's properties does not. So
// the properties name the stand-in while the patcher is made.
IcePatch2::PatcherPtr CreatePatcher(const Ice::CommunicatorPtr& communicator, const IcePatch2::FileServerPrx& server,
                                    const IcePatch2::PatcherFeedbackPtr& feedback)
{
    const Ice::PropertiesPtr properties = communicator->getProperties();
    const PropertyOverride proxy(properties, "IcePatch2Client.Proxy", communicator->proxyToString(server));
    // The library's own default would delete every local file the server lacks.
    const std::string remove = properties->getProperty("IcePatch2Client.Remove");
    const PropertyOverride keepFiles(properties, "IcePatch2Client.Remove", remove.empty() ? "0" : remove);
    return IcePatch2::PatcherFactory::create(communicator, feedback);
}
} // namespace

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

        // A first run finds no data directory; the patcher cannot start without one.
        std::error_code ignored;
        std::filesystem::create_directories(settings.directory, ignored);

        // The patcher talks to the real server through a stand-in that
        // refuses paths outside the data directory before any is written.
        const PathCheckingFileServer::Binding checked(server);
        const IcePatch2::PatcherPtr patcher = CreatePatcher(m_communicator, checked.Proxy(), feedback);

        if (patcher->prepare() && patcher->patch(""))
            patcher->finish();
    }
    catch (const std::exception& ex) // every Ice failure, and the patcher library's own
    {
        ReportError(ex);
    }
    catch (const std::string&) // the patcher library reports some failures as bare strings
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
