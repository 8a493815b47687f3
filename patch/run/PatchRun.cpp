#include "patch/run/PatchRun.h"

#include "patch/datadir/DataDirectory.h"
#include "patch/run/DeltaDownload.h"
#include "patch/run/DeltaPlan.h"
#include "patch/filelist/CaseClashes.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/datadir/DownloadCheck.h"
#include "patch/server/FileServerStandIn.h"
#include "patch/server/UnpackCounter.h"
#include "patch/run/PatchFeedback.h"
#include "patch/run/PatchProgress.h"
#include "patch/run/QuestionDeadline.h"
#include "patch/datadir/PendingInstall.h"
#include "platform/Platform.h"

#include <Ice/Ice.h>
#include <IcePatch2/ClientUtil.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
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

// The summary as it stood before the library's prepare(), which rewrites
// it when it checksums the local files: a run that ends without the
// player's yes leaves the data directory as it was.
class SummaryBefore
{
public:
    explicit SummaryBefore(const std::string& path) : m_path(path)
    {
        m_existed = platform::ReadRegularFile(
            path, [this](const unsigned char* bytes, std::size_t size) { m_bytes.append(bytes, bytes + size); });
    }
    SummaryBefore(const SummaryBefore&) = delete;
    SummaryBefore& operator=(const SummaryBefore&) = delete;

    void PutBack() const
    {
        std::string now;
        const bool exists = platform::ReadRegularFile(
            m_path, [&now](const unsigned char* bytes, std::size_t size) { now.append(bytes, bytes + size); });
        if (exists == m_existed && now == m_bytes)
            return;
        std::string error;
        std::error_code removeError;
        if (m_existed ? !platform::ReplaceFile(m_path, m_bytes, error)
                      : !fs::remove(fs::u8path(m_path), removeError) && removeError)
            std::cerr << "Cannot put the file list `" << m_path << "' back as it was: "
                      << (m_existed ? error : removeError.message()) << "." << std::endl;
    }

private:
    const std::string m_path;
    bool m_existed = false;
    std::string m_bytes;
};

// The patcher library reports its own failures as text, in the words of
// the system it runs on.
PatchRun::Failure FromLibraryText(const std::string& text)
{
    switch (platform::KindOfError(text))
    {
    case platform::DiskError::Full:
        return PatchRun::Failure::DiskFull;
    case platform::DiskError::NotWritable:
        return PatchRun::Failure::NotWritable;
    case platform::DiskError::Other:
        break;
    }
    return PatchRun::Failure::Other;
}

PatchRun::Failure Classify(const std::exception_ptr& failure, std::string& detail, std::string& path)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const DataDirectory::InTheWay& ex)
    {
        detail = ex.what();
        path = ex.Path();
        return ex.IsLink() ? PatchRun::Failure::LinkInTheWay : PatchRun::Failure::InTheWay;
    }
    catch (const DownloadCheck::Mismatch& ex)
    {
        detail = ex.what();
        path = ex.Path();
        return PatchRun::Failure::Corrupt;
    }
    catch (const QuestionDeadline::Expired& ex)
    {
        detail = ex.what();
        return PatchRun::Failure::NoAnswer;
    }
    catch (const SignedRelease::Stale& ex)
    {
        detail = ex.what();
        return PatchRun::Failure::Stale;
    }
    catch (const SignedRelease::Refused& ex)
    {
        detail = ex.what();
        return PatchRun::Failure::NotSigned;
    }
    catch (const UnpackCounter::Refused& ex)
    {
        detail = ex.what();
        path = ex.Path();
        return ex.OverBudget() ? PatchRun::Failure::DiskFull : PatchRun::Failure::Corrupt;
    }
    catch (const FileServerStandIn::RefusedPath& ex)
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

// Failures that the launcher finds itself, on the player's disk: they say
// more than whatever the server connection went through meanwhile.
bool IsLocalFinding(PatchRun::Failure failure)
{
    return failure == PatchRun::Failure::LinkInTheWay || failure == PatchRun::Failure::InTheWay ||
           failure == PatchRun::Failure::Corrupt || failure == PatchRun::Failure::NotSigned ||
           failure == PatchRun::Failure::Stale;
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

PatchRun::Result Failed(PatchRun::Failure failure, const std::string& detail, bool agreed,
                        const std::string& path = std::string())
{
    PatchRun::Result result;
    result.outcome = PatchRun::Outcome::Failed;
    result.failure = failure;
    result.detail = OneLine(detail);
    result.path = path;
    result.agreed = agreed;
    return result;
}

PatchRun::Result Ended(PatchRun::Outcome outcome, const std::string& detail = std::string())
{
    PatchRun::Result result;
    result.outcome = outcome;
    result.detail = detail;
    return result;
}
} // namespace

PatchRun::PatchRun(const Ice::CommunicatorPtr& communicator, PatchProgress& progress)
    : m_communicator(communicator), m_progress(progress)
{
}

PatchRun::Result PatchRun::Run()
{
    Result result = Patch();
    result.lastScriptFailed = m_lastScriptFailed;
    if (result.outcome == Outcome::Completed || result.outcome == Outcome::NothingNew)
        m_signed->RecordInstalled();
    // Without a server there is nothing to patch, which is no failure to
    // report.
    if (result.outcome == Outcome::Failed && result.failure != Failure::NoServer)
        std::cerr << "Update failed: " << result.detail << " [" << Where() << "]" << std::endl;
    if (result.outcome == Outcome::Busy)
        std::cerr << "Not updating: " << result.detail << "." << std::endl;
    if (result.agreed && result.outcome != Outcome::Completed)
        RemovePartialDownloads();
    // The library's log and the record of the update stay: the next start
    // learns from them which files this run wrote or began.
    return result;
}

PatchRun::Result PatchRun::Patch()
{
    m_settings = PatchSettings::Read(m_communicator->getProperties());
    m_signed.reset(new SignedRelease(m_settings.directory, m_settings.publicKeys, m_settings.publicKeyElements));
    if (m_settings.proxy.empty())
        return Failed(Failure::NoServer, "no patch server is configured", false);

    DataDirectory data(m_settings.directory);
    std::string problem;
    switch (data.Open(problem))
    {
    case DataDirectory::Status::Ready:
        m_lastScriptFailed = TakeScriptReport();
        break;
    case DataDirectory::Status::Busy:
        return Ended(Outcome::Busy, problem);
    case DataDirectory::Status::NotWritable:
        return Failed(Failure::NotWritable, problem, false);
    }

    IceUtil::Handle<PatchFeedback> feedback = new PatchFeedback(m_progress);
    std::unique_ptr<SummaryBefore> summaryBefore; // when the library writes it before the question
    bool patching = false; // patch() was called: the library may have written from the lists
    bool recorded = false;
    std::unique_ptr<FileServerStandIn::Binding> checked;
    IcePatch2::FileServerPrx server;
    Ice::ByteSeq version;
    try
    {
        data.Repair();
        std::string keptVersion;
        if (InstallDue(keptVersion))
        {
            // An update kept from an earlier start is installed only while
            // the server still publishes it. Only an answer drops it:
            // another version, no patch server at that address, or no such
            // object there; a server out of reach cannot say otherwise.
            std::exception_ptr gone;
            try
            {
                server = ServerProxy();
                if (server && FileSummary::Hex(server->getChecksum()) == keptVersion)
                    return Ended(Outcome::ReadyToInstall);
            }
            catch (const Ice::ObjectNotExistException&)
            {
                gone = std::current_exception();
            }
            catch (const Ice::Exception&)
            {
                return Ended(Outcome::ReadyToInstall);
            }
            PendingInstall(m_settings.directory).Drop();
            m_published = FileSummary();
            std::cerr << "Not installing the update downloaded earlier: the patch server no longer publishes it ["
                      << Where() << "]" << std::endl;
            if (gone)
                std::rethrow_exception(gone);
        }
        else
            server = ServerProxy();
        if (!server)
            return Failed(Failure::Other, "`" + m_settings.proxy + "' is not a patch server", false);

        const Ice::PropertiesPtr properties = m_communicator->getProperties();
        // The library checksums the local files and writes what it found
        // into the summary before it asks anything.
        const bool checksummed = !data.HasSummary() || properties->getPropertyAsInt("IcePatch2Client.Thorough") > 0;
        if (checksummed)
        {
            data.RefuseLinks();
            summaryBefore.reset(new SummaryBefore(FileSummary::PathIn(m_settings.directory)));
        }

        // The patcher talks to the real server through a stand-in that
        // refuses paths outside the data directory before any is written,
        // asks for lists and file data ahead of the patcher and moves to
        // another replica when one stops answering; the version checks go
        // the same way.
        checked.reset(new FileServerStandIn::Binding(server, m_settings.directory));
        const std::chrono::milliseconds limit(m_settings.prepareTimeoutMs);
        std::unique_ptr<QuestionDeadline> deadline(new QuestionDeadline(limit, [&checked, limit] {
            checked->Server().Expire(std::make_exception_ptr(QuestionDeadline::Expired(QuestionDeadline::Reason(limit))));
        }));
        feedback->Time(deadline.get());
        version = checked->Proxy()->getChecksum();
        const Ice::ByteSeq announced = version;
        IcePatch2::PatcherPtr patcher = CreatePatcher(m_communicator, checked->Proxy(), feedback);

        const std::string summary = FileSummary::PathIn(m_settings.directory);
        // What the run writes: entries of m_fetched, sorted by path. It
        // outlives the check, and m_fetched stays unchanged while it lives.
        FileSummary::Entries writes;
        FileSummary::Entries written; // of `writes`, the files whose content changes
        std::unique_ptr<DeltaPlan> deltas;
        std::uint64_t budget = 0; // the most the run's files may unpack to
        std::unique_ptr<DownloadCheck> check;
        std::vector<std::string> newFolders;
        bool done = patcher->prepare();
        // The library asks for every list it needs while it prepares.
        checked->Server().TakeFetchedPartitions(m_fetched);
        if (done)
        {
            {
                // What the run writes, as the library holds the local files now.
                const FileSummary local = FileSummary::Load(summary);
                RefuseCaseClashes(local);
                // The version these lists make: a publish between the
                // server's first answer and the lists is the one the run
                // installs.
                if (!m_fetched.empty())
                    version = FileSummary::Version(local.PartitionChecksums(m_fetched));
                writes = local.Changes(m_fetched);
                // The writes whose content the local files lack; the
                // patcher downloads those that are not empty, in its order,
                // and the read-ahead asks for them.
                for (const IcePatch2::LargeFileInfo* info : writes)
                {
                    const IcePatch2::LargeFileInfo* kept = local.Find(info->path);
                    if (info->size >= 0 && !(kept && FileSummary::SameContent(*kept, *info)))
                        written.push_back(info);
                }
                // Signed releases only, when start.xml names keys: checked before
                // anything is asked or written. The manifest comes straight from
                // the server: through the stand-in its request would start the
                // read-ahead at the manifest, before the user's yes.
                if (m_signed->Required())
                {
                    FileSummary listed = local;
                    listed.ReplacePartitions(m_fetched);
                    try
                    {
                        m_signed->Check(listed, server, deadline->Due());
                    }
                    catch (const Ice::InvocationTimeoutException&)
                    {
                        // Its pieces wait no longer than the run's time: when
                        // that ran out, it is said so, whichever timer came first.
                        if (QuestionDeadline::Clock::now() >= deadline->Due())
                            throw QuestionDeadline::Expired(QuestionDeadline::Reason(limit));
                        throw;
                    }
                }
                // Files whose copy here is a delta's base are built from it;
                // the deltas themselves are no files of the player's.
                deltas.reset(new DeltaPlan(local, m_fetched, writes, written));
                {
                    std::vector<const IcePatch2::LargeFileInfo*> downloads;
                    std::copy_if(written.begin(), written.end(), std::back_inserter(downloads),
                                 [](const IcePatch2::LargeFileInfo* info) { return info->size > 0; });
                    // What a delta builds is read ahead only if it falls back
                    // to the library; it is counted in case it does.
                    const std::set<std::string> built = deltas->ToBuild();
                    std::vector<const IcePatch2::LargeFileInfo*> ahead;
                    std::copy_if(downloads.begin(), downloads.end(), std::back_inserter(ahead),
                                 [&built](const IcePatch2::LargeFileInfo* info) { return !built.count(info->path); });
                    budget = UnpackBudget(downloads);
                    checked->Server().Plan(downloads, ahead, m_signed->Sizes(), budget);
                }
                data.Refuse(writes);
                recorded = RecordUpdate(local, writes, version);
            }
            check.reset(new DownloadCheck(m_settings.directory, writes));
            check->RequireSha256(m_signed->Digests());
            // What the library wrote counts as it is, no longer as what its
            // compressed bytes might unpack to.
            FileServerStandIn& standIn = checked->Server();
            check->OnChecked([&standIn](const std::string& path, std::uint64_t size) { standIn.Written(path, size); });
            feedback->Guard(data, *check);
            newFolders = MissingFolders(writes);
            // The lists passed through several hands on Ice's threads, and
            // the record was written from them.
            platform::ReleaseFreedMemory();
            patching = true;
            if (deltas->Used())
                done = PatchWithDeltas(*patcher, *deltas, *feedback, checked->Server(), *check, writes, written,
                                       budget);
            else
                done = patcher->patch("");
        }
        // After the question, or a run that had none to ask.
        feedback->Time(nullptr);
        deadline.reset();

        Result result;
        result.agreed = feedback->Agreed();
        if (!done && !result.agreed)
        {
            result.outcome = Outcome::Declined;
            patcher = nullptr; // closes its log
            Undo(newFolders);
            PendingInstall(m_settings.directory).Drop();
            if (summaryBefore)
                summaryBefore->PutBack();
            return result;
        }
        if (!done)
        {
            // What arrived before the stop stays recorded: the next start
            // checks it, and installs the update once all of it is there.
            result.outcome = Outcome::Stopped;
            return result;
        }
        const std::string mismatch = check->Finish();
        if (!mismatch.empty())
            throw DownloadCheck::Mismatch(mismatch);
        // Files of two versions must never pass for one.
        if (result.agreed)
        {
            Ice::ByteSeq now;
            try
            {
                now = checked->Proxy()->getChecksum();
            }
            catch (const Ice::RequestFailedException&)
            {
                throw; // a server answered that is not this one
            }
            catch (const Ice::LocalException&)
            {
                // Every byte is in and checked against the lists, and the
                // lists make the version the server named at the start:
                // nothing more is needed from a server that went away.
                if (version != announced)
                    throw;
                now = version;
            }
            if (now != version)
                return Failed(Failure::VersionChanged, "the patch server published a new version during the update",
                              true);
        }

        // In place of the library's finish(), which rewrites the summary in
        // place: a cut there would leave it half written. Releasing the
        // patcher closes its log, which then holds every file it wrote.
        patcher = nullptr;
        std::string error;
        // Files whose flag alone changed were not written; the application
        // may hold them open.
        const auto fileAt = [&written](std::size_t i) { return written[i]->path; };
        if (!m_fetched.empty() && !platform::FlushFiles(m_settings.directory, written.size(), fileAt, error))
            return Failed(Failure::NotWritable, error, result.agreed);
        // The library's lists and the run's own go before the published
        // summary is built: with 100,000 files each is tens of megabytes.
        check.reset();
        FileSummary::Entries().swap(writes);
        FileSummary::Entries().swap(written);
        platform::ReleaseFreedMemory();
        // The lists move into the summary; a completed download leaves no
        // partial file to find by them.
        const bool fetched = !m_fetched.empty();
        m_published = FileSummary::Load(summary);
        m_published.ReplacePartitions(std::move(m_fetched));
        m_fetched.clear();
        if (fetched && !m_published.Save(summary, error))
            return Failed(Failure::NotWritable, error, result.agreed);
        std::error_code ignored; // a log left behind is folded in again next time
        fs::remove(fs::u8path(FileSummary::LogPathIn(m_settings.directory)), ignored);

        if (!result.agreed)
        {
            // Everything is in place: an update an earlier run broke off
            // after its last file is installed now; anything else recorded
            // can no longer come.
            // (The local files are the server's now: the version needs no
            // second look.)
            std::string ignored;
            if (InstallDue(ignored))
                return Ended(Outcome::ReadyToInstall);
            PendingInstall(m_settings.directory).Drop();
            result.outcome = Outcome::NothingNew;
            return result;
        }
        // Nothing is left to install for a version without a script.
        if (!m_published.FindOnThisSystem(PatchSettings::kUpdateScript))
            PendingInstall(m_settings.directory).Drop();
        result.outcome = Outcome::Completed;
        m_progress.ShowCompleted();
        return result;
    }
    catch (...)
    {
        // An update the player agreed to stays recorded: its files may all
        // be in place already.
        if (recorded && !feedback->Agreed())
            PendingInstall(m_settings.directory).Drop();
        if (summaryBefore && !feedback->Agreed())
            summaryBefore->PutBack();
        if (!patching)
        {
            std::error_code ignored; // the library's log, empty until patch()
            fs::remove(fs::u8path(FileSummary::LogPathIn(m_settings.directory)), ignored);
        }
        if (checked)
            checked->Server().TakeFetchedPartitions(m_fetched);
        std::string detail;
        std::string path;
        Failure kind = Classify(std::current_exception(), detail, path);
        // The real server's own failure says more than what the patcher saw
        // of it through the stand-in.
        const std::exception_ptr served = checked ? checked->Server().FirstFailure() : nullptr;
        if (served && !IsLocalFinding(kind))
            kind = Classify(served, detail, path);
        const std::string lookup = checked ? checked->Server().LookupFailure() : std::string();
        if (!lookup.empty() && !IsLocalFinding(kind))
            detail += "; the registry could not name another server: " + lookup;
        // With replicas, the registry is what names the server: when it is
        // the one out of reach, support is to look at that machine.
        if (lookup.empty() && (kind == Failure::Unreachable || kind == Failure::NoAnswer))
        {
            const std::string registry = RegistryOutOfReach();
            if (!registry.empty())
                detail = registry;
        }
        // Pieces of two versions do not make a file: what broke may be that.
        if ((kind == Failure::Other || kind == Failure::Corrupt) && !version.empty())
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
        Result failed = Failed(kind, detail, feedback->Agreed(), path);
        if (kind == Failure::Stale)
            NoteStale(std::current_exception(), failed);
        return failed;
    }
}

bool PatchRun::PatchWithDeltas(IcePatch2::Patcher& patcher, const DeltaPlan& deltas, PatchFeedback& feedback,
                               FileServerStandIn& server, const DownloadCheck& check,
                               const FileSummary::Entries& writes, const FileSummary::Entries& written,
                               std::uint64_t budget)
{
    const auto downloadSize = [&written](const std::set<std::string>& built) {
        Ice::Long bytes = 0;
        for (const IcePatch2::LargeFileInfo* info : written)
            if (info->size > 0 && !built.count(info->path))
                bytes += info->size;
        return bytes;
    };
    DeltaDownload download(m_settings.directory, server, feedback, check, m_signed->Sizes(), m_signed->Digests(),
                           budget);
    if (download.Run(deltas.Uses(), downloadSize(deltas.ToBuild())) != DeltaDownload::Result::Done)
        return false;
    // The rest from the library, counted on from the deltas' bytes.
    const Ice::Long total = download.Fetched() + downloadSize(download.Built());
    for (const std::string& call : deltas.Calls(writes, download.Built()))
    {
        feedback.CountOn(download.Fetched(), total);
        if (!patcher.patch(call))
            return false;
    }
    return true;
}

std::uint64_t PatchRun::UnpackBudget(const std::vector<const IcePatch2::LargeFileInfo*>& downloads) const
{
    // What the disk has free, less a tenth of it (at most the reserve), and
    // what the files replaced free as they are written over.
    std::error_code error;
    const fs::space_info space = fs::space(fs::u8path(m_settings.directory), error);
    std::uint64_t budget = error ? std::numeric_limits<std::uint64_t>::max() / 2 : space.available;
    budget -= std::min<std::uint64_t>(budget / 10, PatchSettings::kDiskReserve);
    for (const IcePatch2::LargeFileInfo* info : downloads)
    {
        const std::uintmax_t size = fs::file_size(fs::u8path(m_settings.directory + "/" + info->path), error);
        if (!error)
            budget += size;
    }
    return budget;
}

void PatchRun::NoteStale(const std::exception_ptr& failure, Result& result) const
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const SignedRelease::Stale& stale)
    {
        result.since = ReleaseManifest::FormatTime(stale.ExpiredAt());
        std::string ignored; // not noted: the next start tells again
        result.firstTold = ReleaseRecord(m_settings.directory).FirstToldStale(stale.Release(), ignored);
    }
    catch (...)
    {
    }
}

void PatchRun::RefuseCaseClashes(const FileSummary& local) const
{
    // The server's lists, and the local entries of the partitions it did
    // not send (which it publishes as they are).
    CaseClashes clashes;
    for (const auto& partition : m_fetched)
        for (const IcePatch2::LargeFileInfo& info : partition.second)
            clashes.Add(info.path);
    std::pair<const std::string*, const std::string*> clash;
    const std::string* other = nullptr;
    if (clashes.FirstClash(clash))
        other = clash.second;
    for (auto entry = local.Files().begin(); !other && entry != local.Files().end(); ++entry)
        if (!entry->second.checksum.empty() && !m_fetched.count(entry->second.checksum[0]) &&
            (other = clashes.Find(entry->first)) != nullptr)
            clash.first = &entry->first;
    if (other)
        throw FileServerStandIn::RefusedPath(
            "the patch server's release names one file twice for Windows, where letter case does not tell names "
            "apart: `" +
            *clash.first + "' and `" + *other + "'");
}

std::string PatchRun::TakeScriptReport() const
{
    // Told once: the report goes once read; the script's output stays.
    const std::string report = m_settings.directory + "/" + OwnFiles::kScriptReport;
    std::string text;
    if (!platform::ReadRegularFile(report, [&text](const unsigned char* bytes, std::size_t size) {
            text.append(bytes, bytes + std::min<std::size_t>(size, 64));
        }))
        return std::string();
    std::error_code ignored;
    fs::remove(fs::u8path(report), ignored);
    text = OneLine(text);
    if (text.rfind("exit ", 0) != 0 || text == "exit 0")
        return std::string();
    std::cerr << "The update script of the last update failed (" << text << "); its output is in " << report
              << ".log. The update is offered again." << std::endl;
    return text.substr(5);
}

std::string PatchRun::Where() const
{
    // Support reads this from a player's log: which launcher, and which
    // machine to look at (with replicas, the registry that names them).
    std::string where = "launcher " LAUNCHER_VERSION ", patch server " + m_settings.proxy;
    const std::string registry = m_communicator->getProperties()->getProperty("IcePatch2Client.Proxy.Locator");
    const std::string locator =
        registry.empty() ? m_communicator->getProperties()->getProperty("Ice.Default.Locator") : registry;
    if (!locator.empty() && m_settings.proxy.find('@') != std::string::npos)
        where += ", registry " + locator;
    return where;
}

std::string PatchRun::RegistryOutOfReach() const
{
    try
    {
        const Ice::ObjectPrx proxy = m_communicator->propertyToProxy("IcePatch2Client.Proxy");
        const Ice::LocatorPrx registry = proxy && !proxy->ice_getAdapterId().empty() ? proxy->ice_getLocator() : nullptr;
        if (!registry)
            return std::string();
        try
        {
            registry->ice_invocationTimeout(kRegistryCheckMs)->ice_ping();
        }
        catch (const Ice::TimeoutException& ex)
        {
            return "the registry did not answer (" + ex.ice_id() + ")";
        }
        catch (const Ice::LocalException& ex)
        {
            return "the registry cannot be reached (" + ex.ice_id() + ")";
        }
    }
    catch (const Ice::Exception&)
    {
        // No proxy to ask about: the failure stands as it was found.
    }
    return std::string();
}

IcePatch2::FileServerPrx PatchRun::ServerProxy() const
{
    // As a proxy property, so that IcePatch2Client.Proxy.Locator and the
    // like apply.
    return IcePatch2::FileServerPrx::checkedCast(PatchSettings::WithAnswerTimeout(
        m_communicator->getProperties(), m_communicator->propertyToProxy("IcePatch2Client.Proxy")));
}

bool PatchRun::InstallDue(std::string& version)
{
    const PendingInstall pending(m_settings.directory);
    FileSummary local;
    std::string ignored;
    PendingInstall::Update update;
    if (!pending.Exists() ||
        FileSummary::Read(FileSummary::PathIn(m_settings.directory), local, ignored) != FileSummary::ReadResult::Read ||
        !pending.Due(local, PatchSettings::kUpdateScript, update))
        return false;
    m_published = local;
    version = update.version;
    if (UpdateScriptCheck::Check(m_settings.UpdateScriptPath(), m_settings.directory, m_published) ==
        UpdateScriptCheck::Result::Published)
        return true;
    pending.Drop();
    std::cerr << "Not installing the update downloaded earlier: " << m_settings.UpdateScriptPath()
              << " is no longer the script it brought [" << Where() << "]" << std::endl;
    m_published = FileSummary();
    return false;
}

bool PatchRun::RecordUpdate(const FileSummary& local, const FileSummary::Entries& writes, const Ice::ByteSeq& version)
{
    // Only an update the player is asked about: it writes a file.
    const bool asked = std::any_of(writes.begin(), writes.end(),
                                   [](const IcePatch2::LargeFileInfo* info) { return info->size >= 0; });
    if (!asked)
        return false;
    // The script's entry as the local summary with the server's lists in
    // place would hold it, without that copy of every entry.
    const IcePatch2::LargeFileInfo* script = nullptr;
    for (const auto& partition : m_fetched)
        for (const IcePatch2::LargeFileInfo& info : partition.second)
            if (FileSummary::SameOnThisSystem(info.path, PatchSettings::kUpdateScript))
                script = &info;
    const IcePatch2::LargeFileInfo* kept = local.FindOnThisSystem(PatchSettings::kUpdateScript);
    if (!script && kept && !(!kept->checksum.empty() && m_fetched.count(kept->checksum[0])))
        script = kept;
    std::string error;
    if (!PendingInstall(m_settings.directory).Record(version, writes, script, error))
        throw std::runtime_error(error);
    return true;
}

std::vector<std::string> PatchRun::MissingFolders(const FileSummary::Entries& writes) const
{
    std::vector<std::string> missing;
    for (const IcePatch2::LargeFileInfo* info : writes)
        if (info->size < 0 && platform::Examine(m_settings.directory + "/" + info->path) == platform::EntryKind::Missing)
            missing.push_back(info->path);
    return missing;
}

void PatchRun::Undo(const std::vector<std::string>& newFolders) const
{
    // Before its first question the library has made the folders that come
    // first in its list, and logged them; a "no" leaves no trace of them.
    for (auto folder = newFolders.rbegin(); folder != newFolders.rend(); ++folder)
    {
        std::error_code ignored; // a folder that holds something is not this run's alone
        fs::remove(fs::path(m_settings.directory) / *folder, ignored);
    }
    std::error_code ignored;
    fs::remove(FileSummary::LogPathIn(m_settings.directory), ignored);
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
            fs::remove(fs::u8path(m_settings.directory + "/" + compressed), ignored);
        }
    }
}

UpdateScriptCheck::Result PatchRun::StartUpdateScript()
{
    const PendingInstall pending(m_settings.directory);
    const IcePatch2::LargeFileInfo* script = m_published.FindOnThisSystem(PatchSettings::kUpdateScript);
    std::string notSigned;
    if (m_signed && UpdateScriptCheck::Check(m_settings.UpdateScriptPath(), m_settings.directory, m_published) ==
                        UpdateScriptCheck::Result::Published &&
        !m_signed->ScriptIsSigned(m_settings.UpdateScriptPath(), script ? script->path : PatchSettings::kUpdateScript,
                                  notSigned))
    {
        std::cerr << "Not starting " << m_settings.UpdateScriptPath() << ": " << notSigned << " [" << Where() << "]"
                  << std::endl;
        return UpdateScriptCheck::Result::Mismatch;
    }
    // With the record as the start's claim, what the script reports is
    // kept: a script that fails gives the claim back for the next start.
    return UpdateScriptCheck::StartIfPublished(m_settings.UpdateScriptPath(), m_settings.directory, m_published,
                                               script ? pending.Path() : std::string(),
                                               script ? m_settings.directory + "/" + OwnFiles::kScriptReport
                                                      : std::string(),
                                               Where());
}

void PatchRun::ForgetUpdateScript()
{
    PendingInstall(m_settings.directory).Drop();
    const std::string summary = FileSummary::PathIn(m_settings.directory);
    FileSummary local = FileSummary::Load(summary);
    if (const IcePatch2::LargeFileInfo* script = local.FindOnThisSystem(PatchSettings::kUpdateScript))
    {
        const std::string path = script->path;
        local.Remove(path);
    }
    local.Save(summary);
}
