#include "patch/PatchRun.h"

#include "patch/PatchFeedback.h"
#include "patch/PatchProgress.h"
#include "patch/PathCheckingFileServer.h"
#include "patch/UpdateScriptCheck.h"

#include <Ice/Ice.h>
#include <IcePatch2/ClientUtil.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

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

bool Mentions(const std::string& text, int error)
{
    return text.find(std::strerror(error)) != std::string::npos;
}

// The patcher library reports its own failures as text.
PatchRun::Failure FromLibraryText(const std::string& text)
{
    if (Mentions(text, ENOSPC) || Mentions(text, EDQUOT) || Mentions(text, EFBIG))
        return PatchRun::Failure::DiskFull;
    if (Mentions(text, EACCES) || Mentions(text, EROFS) || Mentions(text, EPERM) || Mentions(text, ENOTDIR))
        return PatchRun::Failure::NotWritable;
    return PatchRun::Failure::Other;
}

PatchRun::Failure Classify(const std::exception_ptr& failure, std::string& detail)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const PathCheckingFileServer::RefusedPath& ex)
    {
        detail = ex.what();
        return PatchRun::Failure::RefusedPath;
    }
    catch (const Ice::TimeoutException& ex) // connecting, a read or write, or an answer that never came
    {
        detail = "the patch server did not answer (" + ex.ice_id() + ")";
        return PatchRun::Failure::NoAnswer;
    }
    catch (const Ice::LocalException& ex)
    {
        if (dynamic_cast<const Ice::SocketException*>(&ex) || dynamic_cast<const Ice::DNSException*>(&ex) ||
            dynamic_cast<const Ice::ObjectNotExistException*>(&ex) ||
            dynamic_cast<const Ice::NoEndpointException*>(&ex))
        {
            detail = "the patch server cannot be reached (" + ex.ice_id() + ")";
            return PatchRun::Failure::Unreachable;
        }
        detail = ex.what();
        return PatchRun::Failure::Other;
    }
    catch (const std::exception& ex)
    {
        detail = ex.what();
        return FromLibraryText(detail);
    }
    catch (const std::string& text) // the patcher library reports some failures as bare strings
    {
        detail = text;
        return FromLibraryText(detail);
    }
    catch (...)
    {
        detail = "unknown failure";
        return PatchRun::Failure::Other;
    }
}

// The library's texts can start with a separator and run over lines; stderr
// gets one line.
std::string OneLine(const std::string& text)
{
    std::string line;
    for (const char c : text)
    {
        const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (blank && (line.empty() || line.back() == ' '))
            continue;
        line += blank ? ' ' : c;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ':'))
        line.pop_back();
    const std::string::size_type start = line.find_first_not_of(": ");
    return start == std::string::npos ? std::string() : line.substr(start);
}

PatchRun::Result Failed(PatchRun::Failure failure, const std::string& detail, bool agreed)
{
    PatchRun::Result result;
    result.outcome = PatchRun::Outcome::Failed;
    result.failure = failure;
    result.detail = OneLine(detail);
    result.agreed = agreed;
    return result;
}
} // namespace

PatchRun::PatchRun(const Ice::CommunicatorPtr& communicator, PatchProgress& progress)
    : m_communicator(communicator), m_progress(progress)
{
}

PatchRun::Result PatchRun::Run()
{
    const Result result = Patch();
    // Without a server there is nothing to patch, which is no failure to
    // report.
    if (result.outcome == Outcome::Failed && result.failure != Failure::NoServer)
        std::cerr << "Update failed: " << result.detail << std::endl;
    if (result.agreed && result.outcome != Outcome::Completed)
        RemovePartialDownloads();
    // The library's record of the files this run finished would make the
    // next start take them for the new version's.
    if (result.failure == Failure::VersionChanged)
    {
        std::error_code ignored;
        fs::remove(fs::path(m_settings.directory) / "IcePatch2.log", ignored);
    }
    return result;
}

PatchRun::Result PatchRun::Patch()
{
    m_settings = PatchSettings::Read(m_communicator->getProperties());
    if (m_settings.proxy.empty())
        return Failed(Failure::NoServer, "no patch server is configured", false);

    IceUtil::Handle<PatchFeedback> feedback = new PatchFeedback(m_progress);
    std::unique_ptr<PathCheckingFileServer::Binding> checked;
    IcePatch2::FileServerPrx server;
    Ice::ByteSeq version;
    try
    {
        // As a proxy property, so that IcePatch2Client.Proxy.Locator and the
        // like apply.
        server = IcePatch2::FileServerPrx::checkedCast(PatchSettings::WithAnswerTimeout(
            m_communicator->getProperties(), m_communicator->propertyToProxy("IcePatch2Client.Proxy")));
        if (!server)
            return Failed(Failure::Other, "`" + m_settings.proxy + "' is not a patch server", false);

        // A first run finds no data directory; the patcher cannot start without one.
        std::error_code error;
        fs::create_directories(m_settings.directory, error);
        if (error || !fs::is_directory(m_settings.directory))
            return Failed(Failure::NotWritable,
                          "cannot create the data directory `" + m_settings.directory + "': " + error.message(),
                          false);

        // The patcher talks to the real server through a stand-in that
        // refuses paths outside the data directory before any is written and
        // moves to another replica when one stops answering; the version
        // checks go the same way.
        checked.reset(new PathCheckingFileServer::Binding(server));
        version = checked->Proxy()->getChecksum();
        const IcePatch2::PatcherPtr patcher = CreatePatcher(m_communicator, checked->Proxy(), feedback);

        const bool done = patcher->prepare() && patcher->patch("");
        m_fetched = checked->Server().FetchedPartitions();

        Result result;
        result.agreed = feedback->Agreed();
        if (!done)
        {
            result.outcome = feedback->Stopped() ? Outcome::Stopped : Outcome::Declined;
            return result;
        }
        // Files of two versions must never pass for one.
        if (result.agreed && checked->Proxy()->getChecksum() != version)
            return Failed(Failure::VersionChanged, "the patch server published a new version during the update",
                          true);

        patcher->finish();
        const std::string summary = FileSummary::PathIn(m_settings.directory);
        m_published = FileSummary::Load(summary);
        if (!m_fetched.empty())
        {
            m_published.ReplacePartitions(m_fetched);
            if (!m_published.Save(summary))
                return Failed(Failure::NotWritable, "cannot write `" + summary + "'", result.agreed);
        }

        result.outcome = result.agreed ? Outcome::Completed : Outcome::NothingNew;
        if (result.agreed)
            m_progress.ShowCompleted();
        return result;
    }
    catch (...)
    {
        if (checked)
            m_fetched = checked->Server().FetchedPartitions();
        // The real server's own failure says more than what the patcher saw
        // of it through the stand-in.
        std::exception_ptr failure = checked ? checked->Server().FirstFailure() : nullptr;
        if (!failure)
            failure = std::current_exception();
        std::string detail;
        Failure kind = Classify(failure, detail);
        // Pieces of two versions do not make a file: what broke may be that.
        if (kind == Failure::Other && !version.empty())
        {
            try
            {
                if (checked->Proxy()->getChecksum() != version)
                {
                    kind = Failure::VersionChanged;
                    detail = "the patch server published a new version during the update (" + detail + ")";
                }
            }
            catch (const std::exception&)
            {
            }
        }
        return Failed(kind, detail, feedback->Agreed());
    }
}

void PatchRun::RemovePartialDownloads() const
{
    // The patcher downloads each file into "<path>.bz2" beside it and leaves
    // that behind when a run breaks off; a full disk would stay full.
    std::set<std::string> listed;
    for (const auto& partition : m_fetched)
        for (const IcePatch2::LargeFileInfo& info : partition.second)
            listed.insert(info.path);
    for (const auto& partition : m_fetched)
    {
        for (const IcePatch2::LargeFileInfo& info : partition.second)
        {
            const std::string compressed = info.path + ".bz2";
            if (info.size < 0 || listed.count(compressed))
                continue; // a directory, or a file of that name that the server publishes
            std::error_code ignored;
            fs::remove(fs::path(m_settings.directory) / compressed, ignored);
        }
    }
}

bool PatchRun::StartUpdateScript() const
{
    return UpdateScriptCheck::StartIfPublished(m_settings.UpdateScriptPath(), m_settings.directory, m_published);
}
