// Whatever the server does between two starts, or during one, the files in
// the data directory end up as a version the server published, and only a
// version still published is installed.
#include "PatchRunFixture.h"
#include "patch/filelist/FileSummary.h"
#include "patch/datadir/PendingInstall.h"
#include "patch/run/UpdateScriptCheck.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace
{
using Outcome = PatchRun::Outcome;

// One version of a small game: a few small files, the script, and a large
// file last in the patcher's order, so that a download is still under way
// after the small ones are in.
std::map<std::string, std::string> Version(const std::string& tag, unsigned seed)
{
    return {{"a.txt", tag + " a\n"},
            {"b.txt", tag + " b\n"},
            {"c.txt", tag + " c\n"},
            {"up.bat", "#!/bin/sh\necho " + tag + " >> scripts-run\n"},
            {"zz-big.dat", RandomBytes(4 * 1024 * 1024, seed)}};
}

void Publish(PatchServer& server, const std::map<std::string, std::string>& files)
{
    for (const auto& [path, content] : files)
        server.Add(path, content);
}

std::string ViaLine(const Relay& line)
{
    return "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(line.Port());
}

class PublishedVersionTest : public PatchRunFixture
{
protected:
    void ExpectFiles(const std::map<std::string, std::string>& files, const std::string& when)
    {
        for (const auto& [path, content] : files)
            EXPECT_TRUE(ReadFile(DataDir() + "/" + path) == content) << path << " " << when;
    }

    // The update's script ran: nothing is left to install.
    void ScriptRan() const { PendingInstall(DataDir()).Drop(); }

    // A thorough run checksums every local file: nothing to fetch means the
    // summary and the disk both hold the server's version.
    void ExpectNothingToFetch(const std::string& proxy)
    {
        ScriptRan();
        m_progress = RecordingProgress();
        EXPECT_EQ(Run(proxy, {{"IcePatch2Client.Thorough", "1"}}).outcome, Outcome::NothingNew);
        EXPECT_EQ(m_progress.questions, 0);
    }
};

struct SwitchCase
{
    const char* name;
    bool rollback; // back to the installed version, or on to a third one
};

class VersionSwitchTest : public PublishedVersionTest, public ::testing::WithParamInterface<SwitchCase>
{
};

// v1 is installed; v2 is downloading when the server switches to another
// version: the run fails, and the next start brings every file to the
// version then published, also the files v2 had written.
TEST_P(VersionSwitchTest, NextStartFetchesWhatDiffers)
{
    const auto v1 = Version("v1", 31), v2 = Version("v2", 32), v3 = Version("v3", 33);
    const auto& then = GetParam().rollback ? v1 : v3;
    {
        PatchServer installed;
        Publish(installed, v1);
        installed.Start();
        m_progress.agree = true;
        ASSERT_EQ(Run(installed.Proxy()).outcome, Outcome::Completed);
        ScriptRan();
    }
    PatchServer current, next;
    Publish(current, v2);
    current.Start();
    Publish(next, then);
    next.UsePort(current.Port());
    Relay line(current.Port(), 0, 1024 * 1024);

    std::thread switcher;
    std::atomic<bool> switched{false};
    m_progress = RecordingProgress();
    m_progress.agree = true;
    m_progress.whileAsked = [&] {
        switcher = std::thread([&] {
            for (int i = 0; i < 4000 && !switched; ++i)
            {
                std::error_code error;
                if (fs::file_size(DataDir() + "/zz-big.dat.bz2", error) > 64 * 1024 && !error)
                {
                    current.Kill();
                    next.Start();
                    switched = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    };
    testing::internal::CaptureStderr();
    const PatchRun::Result broken = Run(ViaLine(line), {{"IcePatch2Client.ChunkSize", "4"},
                                                        {"Ice.RetryIntervals", "0 500 1000 2000 4000"}});
    testing::internal::GetCapturedStderr();
    if (switcher.joinable())
        switcher.join();
    ASSERT_TRUE(switched) << "the download ended before the server switched";
    EXPECT_EQ(broken.failure, PatchRun::Failure::VersionChanged) << broken.detail;

    m_progress = RecordingProgress();
    m_progress.agree = true;
    testing::internal::CaptureStderr();
    const PatchRun::Result result = Run(next.Proxy());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.outcome == Outcome::Completed || result.outcome == Outcome::NothingNew) << result.detail;
    ExpectFiles(then, "after the next start");
    ExpectNothingToFetch(next.Proxy());
}

const SwitchCase kSwitchCases[] = {{"BackToTheInstalledVersion", true}, {"OnToAThirdVersion", false}};
INSTANTIATE_TEST_SUITE_P(Switch, VersionSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// v2 was downloaded and kept for the next start (the application would not
// quit). At that start it is installed while the server still publishes it,
// or cannot be asked; a withdrawn one is dropped, and the run goes on to the
// version published.
TEST_F(PublishedVersionTest, KeptUpdateOnlyWhilePublished)
{
    const auto v1 = Version("v1", 41), v2 = Version("v2", 42);
    PatchServer first, second;
    Publish(first, v1);
    Publish(second, v2);
    first.Start();
    second.Start();
    const std::string nowhere = "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(PatchServer::FreePort());

    const struct
    {
        const char* name;
        std::string proxy; // the server at the next start
        bool installs;      // v2 is installed, or the run goes on to v1
    } cases[] = {{"still published", second.Proxy(), true},
                 {"out of reach", nowhere, true},
                 {"withdrawn", first.Proxy(), false}};
    for (const auto& c : cases)
    {
        fs::remove_all(DataDir());
        m_progress = RecordingProgress();
        m_progress.agree = true;
        ASSERT_EQ(Run(first.Proxy()).outcome, Outcome::Completed) << c.name;
        ScriptRan();
        m_progress = RecordingProgress();
        m_progress.agree = true;
        ASSERT_EQ(Run(second.Proxy()).outcome, Outcome::Completed) << c.name;
        // Its script is not started: the update is kept.

        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(c.proxy);
        const std::string err = testing::internal::GetCapturedStderr();
        const auto& expected = c.installs ? v2 : v1;
        if (c.installs)
        {
            EXPECT_EQ(result.outcome, Outcome::ReadyToInstall) << c.name << ": " << result.detail;
            EXPECT_EQ(m_progress.questions, 0) << c.name;
        }
        else
        {
            EXPECT_EQ(result.outcome, Outcome::Completed) << c.name << ": " << result.detail;
            EXPECT_EQ(err.rfind("Not installing the update downloaded earlier: the patch server no longer publishes it "
                                "[launcher " LAUNCHER_VERSION ", patch server ",
                                0),
                      0u)
                << c.name << ": " << err;
        }
        ExpectFiles(expected, c.name);
        // The script the launcher would start is the one of the version in place.
        EXPECT_EQ(UpdateScriptCheck::Check(DataDir() + "/up.bat", DataDir(), m_run->Published()),
                  UpdateScriptCheck::Result::Published)
            << c.name;
        EXPECT_TRUE(ReadFile(DataDir() + "/up.bat") == expected.at("up.bat")) << c.name;
    }
}

// A stop that comes after the last file arrived stops nothing: the update is
// complete on the disk and is installed at the next start.
TEST_F(PublishedVersionTest, StopAfterTheLastFile)
{
    const auto v1 = Version("v1", 51);
    PatchServer server;
    Publish(server, v1);
    server.Start();
    m_progress.agree = true;
    m_progress.stopAtLastEnd = true;
    ASSERT_EQ(Run(server.Proxy()).outcome, Outcome::Stopped);

    m_progress = RecordingProgress();
    const PatchRun::Result result = Run(server.Proxy());
    EXPECT_EQ(result.outcome, Outcome::ReadyToInstall) << result.detail;
    ExpectFiles(v1, "after the stop");
}

// A "no" leaves the data directory as it was: no folder the update would
// make, no flag changed, the summary as it was, nothing recorded.
TEST_F(PublishedVersionTest, NoChangesNothing)
{
    PatchServer v1;
    v1.Add("readme.txt", "v1\n");
    v1.Add("tool.sh", "#!/bin/sh\n");
    v1.Start();
    m_progress.agree = true;
    ASSERT_EQ(Run(v1.Proxy()).outcome, Outcome::Completed);
    const fs::perms toolMode = fs::status(DataDir() + "/tool.sh").permissions();

    PatchServer v2;
    v2.Add("readme.txt", "v2\n");
    v2.Add("tool.sh", "#!/bin/sh\n");
    v2.Add("new/deeper/level.dat", "level\n");
    fs::permissions(v2.Directory() + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    v2.Start();
    const std::string summary = ReadFile(DataDir() + "/IcePatch2.sum");
    const std::vector<std::string> before = {"IcePatch2.sum", "readme.txt", "tool.sh"};

    m_progress = RecordingProgress();
    const PatchRun::Result result = Run(v2.Proxy());

    EXPECT_EQ(result.outcome, Outcome::Declined);
    EXPECT_EQ(m_progress.questions, 1);
    std::vector<std::string> after;
    for (const fs::directory_entry& entry : fs::directory_iterator(DataDir()))
        after.push_back(entry.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "the run left something behind";
    EXPECT_EQ(ReadFile(DataDir() + "/IcePatch2.sum"), summary);
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "v1\n");
    EXPECT_EQ(fs::status(DataDir() + "/tool.sh").permissions(), toolMode);
}

// A "no" after a thorough run (the library checksummed the local files and
// wrote what it found, the player's own file included) leaves the summary
// byte for byte as it was.
TEST_F(PublishedVersionTest, NoAfterAThoroughRunKeepsTheSummary)
{
    PatchServer v1;
    v1.Add("readme.txt", "v1\n");
    v1.Start();
    m_progress.agree = true;
    ASSERT_EQ(Run(v1.Proxy()).outcome, Outcome::Completed);
    m_work.Write("update/player.sav", "the player's own\n");
    const std::string summary = ReadFile(DataDir() + "/IcePatch2.sum");

    PatchServer v2;
    v2.Add("readme.txt", "v2\n");
    v2.Start();
    m_progress = RecordingProgress();
    const PatchRun::Result result = Run(v2.Proxy(), {{"IcePatch2Client.Thorough", "1"}});

    EXPECT_EQ(result.outcome, Outcome::Declined);
    EXPECT_EQ(m_progress.questions, 1);
    EXPECT_EQ(ReadFile(DataDir() + "/IcePatch2.sum"), summary);
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "v1\n");
}

// A version that only marks a file executable has nothing to download, so
// nothing to ask about and no application to stop: the flag and the summary
// follow the server quietly, and no script runs.
TEST_F(PublishedVersionTest, FlagOnlyNeedsNoQuestion)
{
    PatchServer v1;
    v1.Add("tool.sh", "#!/bin/sh\n");
    v1.Start();
    m_progress.agree = true;
    ASSERT_EQ(Run(v1.Proxy()).outcome, Outcome::Completed);
    const std::string tool = DataDir() + "/tool.sh";
    ASSERT_EQ(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::none);

    PatchServer v2;
    v2.Add("tool.sh", "#!/bin/sh\n");
    fs::permissions(v2.Directory() + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    v2.Start();
    m_progress = RecordingProgress();
    const PatchRun::Result result = Run(v2.Proxy());

    EXPECT_EQ(result.outcome, Outcome::NothingNew) << result.detail;
    EXPECT_EQ(m_progress.questions, 0);
    EXPECT_NE(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(ReadFile(tool), "#!/bin/sh\n");
    // The next start finds the summary in step with the server.
    m_progress = RecordingProgress();
    EXPECT_EQ(Run(v2.Proxy()).outcome, Outcome::NothingNew);
    EXPECT_EQ(m_progress.questions, 0);
}
} // namespace

namespace
{
// Answers the first request for the server's version from `before`, and
// everything else from `after`: a replica that switched to the next version
// between a run's first look and its lists.
class SwitchingServer : public Ice::Blobject
{
public:
    SwitchingServer(const std::string& before, const std::string& after) : m_before(before), m_after(after) {}

    bool ice_invoke(const std::vector<Ice::Byte>& in, std::vector<Ice::Byte>& out,
                    const Ice::Current& current) override
    {
        const bool first = current.operation == "getChecksum" && !m_answered.exchange(true);
        const Ice::ObjectPrx server = current.adapter->getCommunicator()->stringToProxy(first ? m_before : m_after);
        return server->ice_invoke(current.operation, current.mode, in, out, current.ctx);
    }

private:
    const std::string m_before;
    const std::string m_after;
    std::atomic<bool> m_answered{false};
};

// A servant that is no patch server.
class NotAPatchServer : public Ice::Process
{
public:
    void shutdown(const Ice::Current&) override {}
    void writeMessage(const std::string&, Ice::Int, const Ice::Current&) override {}
};

class ServedHere
{
public:
    explicit ServedHere(const Ice::ObjectPtr& servant)
    {
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Here.Endpoints", "tcp -h 127.0.0.1");
        init.properties->setProperty("Ice.ThreadPool.Server.Size", "4");
        m_communicator = Ice::initialize(init);
        Ice::ObjectAdapterPtr adapter = m_communicator->createObjectAdapter("Here");
        m_proxy = m_communicator->proxyToString(adapter->add(servant, Ice::stringToIdentity("IcePatch2/server")));
        adapter->activate();
    }
    ~ServedHere() { m_communicator->destroy(); }
    ServedHere(const ServedHere&) = delete;
    ServedHere& operator=(const ServedHere&) = delete;

    const std::string& Proxy() const { return m_proxy; }

private:
    Ice::CommunicatorPtr m_communicator;
    std::string m_proxy;
};

// The lists of the next version arrived although the first look saw the
// last: the update installed is the one they make, its record names it, and
// the next start installs it rather than dropping it as withdrawn.
TEST_F(PublishedVersionTest, RecordNamesTheVersionTheListsMake)
{
    const auto v1 = Version("v1", 61), v2 = Version("v2", 62);
    PatchServer first, second;
    Publish(first, v1);
    Publish(second, v2);
    first.Start();
    second.Start();
    m_progress.agree = true;
    ASSERT_EQ(Run(first.Proxy()).outcome, Outcome::Completed);
    ScriptRan();

    ServedHere replica(new SwitchingServer(first.Proxy(), second.Proxy()));
    m_progress = RecordingProgress();
    m_progress.agree = true;
    const PatchRun::Result result = Run(replica.Proxy());
    ASSERT_EQ(result.outcome, Outcome::Completed) << result.detail;
    ExpectFiles(v2, "after the switch");

    // Cut off before its script: the next start, at the second version,
    // installs it.
    m_progress = RecordingProgress();
    const PatchRun::Result next = Run(second.Proxy());
    EXPECT_EQ(next.outcome, Outcome::ReadyToInstall) << next.detail;
    EXPECT_TRUE(ReadFile(DataDir() + "/up.bat") == v2.at("up.bat"));
}

// A kept update is dropped only when the server answers that it no longer
// publishes it: no patch server at the address, or no such object.
TEST_F(PublishedVersionTest, KeptUpdateDroppedOnAnAnswer)
{
    const auto v1 = Version("v1", 71);
    PatchServer server;
    Publish(server, v1);
    server.Start();
    ServedHere other(new NotAPatchServer);
    const struct
    {
        const char* name;
        std::string proxy;
    } cases[] = {{"not a patch server", other.Proxy()},
                 {"no such object", "IcePatch2/elsewhere:tcp -h 127.0.0.1 -p " + std::to_string(server.Port())}};
    for (const auto& c : cases)
    {
        fs::remove_all(DataDir());
        m_progress = RecordingProgress();
        m_progress.agree = true;
        ASSERT_EQ(Run(server.Proxy()).outcome, Outcome::Completed) << c.name;

        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(c.proxy);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.outcome, Outcome::Failed) << c.name << ": " << result.detail;
        EXPECT_NE(err.find("the patch server no longer publishes it"), std::string::npos) << c.name << ": " << err;
        EXPECT_FALSE(FileExists(DataDir() + "/launcher.pending")) << c.name;
    }
}

// A run broken off after its downloads began leaves a flag that changed
// alone unset (the library sets such flags after every download): the next
// start sets it, and never lists it as set while the disk lacks it.
TEST_F(PublishedVersionTest, FlagOfABrokenOffRun)
{
    PatchServer v1;
    v1.Add("tool.sh", "#!/bin/sh\n");
    v1.Add("zz-big.dat", RandomBytes(4 * 1024 * 1024, 81));
    v1.Start();
    m_progress.agree = true;
    ASSERT_EQ(Run(v1.Proxy()).outcome, Outcome::Completed);
    const std::string tool = DataDir() + "/tool.sh";

    PatchServer v2;
    v2.Add("tool.sh", "#!/bin/sh\n");
    fs::permissions(v2.Directory() + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    v2.Add("zz-big.dat", RandomBytes(4 * 1024 * 1024, 82));
    v2.Start();
    m_progress = RecordingProgress();
    m_progress.agree = true;
    m_progress.stopAfter = 2;
    ASSERT_EQ(Run(v2.Proxy()).outcome, Outcome::Stopped);
    ASSERT_EQ(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::none);

    m_progress = RecordingProgress();
    m_progress.agree = true;
    const PatchRun::Result result = Run(v2.Proxy());
    EXPECT_EQ(result.outcome, Outcome::Completed) << result.detail;
    EXPECT_NE(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::none)
        << "the summary vouches for a flag the disk lacks";
    ExpectNothingToFetch(v2.Proxy());
}

// A "no" in a folder that had no summary leaves none: the library's, written
// while it checksummed the local files, goes again.
TEST_F(PublishedVersionTest, NoLeavesNoSummary)
{
    PatchServer server;
    server.Add("readme.txt", "v1\n");
    server.Add("new/level.dat", "level\n");
    server.Start();
    m_work.Write("update/player.sav", "the player's own\n");

    const PatchRun::Result result = Run(server.Proxy());

    EXPECT_EQ(result.outcome, Outcome::Declined);
    EXPECT_EQ(m_progress.questions, 1);
    EXPECT_EQ(ListDirectory(DataDir()), std::vector<std::string>{"player.sav"});
    EXPECT_EQ(ReadFile(DataDir() + "/player.sav"), "the player's own\n");
}
} // namespace
