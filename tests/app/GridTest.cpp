// Patching through a group of replicated patch servers behind an IceGrid
// registry, as a player meets it: start.xml names the group and the
// registry; replicas die, hang or still publish the older version while a
// download runs; the registry is down or hung. A run either completes with
// one version's files or gives the application back, and the next start
// completes. Also the publishers' script that rolls a version out to every
// replica, one at a time.
#include "LauncherFixture.h"
#include "support/IceGrid.h"
#include "support/PatchServer.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
const int kFailedUpdate = 1;

const size_t kBigSize = 4 * 1024 * 1024;
// Each replica's line when a test breaks a download: big.dat takes about
// four seconds on it.
const IceGrid::Link kSlowLink{0, 1024 * 1024};

// A file of the player's own in the data directory, which no version has.
const char* const kPlayersFile = "update/saved.dat";
const char* const kPlayersContent = "the player's own\n";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Appends the version's name to scripts.log, and where it ran to script.cwd,
// both in the working directory it was started in.
std::string Script(const std::string& version)
{
    return "#!/bin/sh\necho " + version + " >> scripts.log\npwd -P > script.cwd\n";
}

// A version of the product: its script, a readme and data that does not
// compress, big enough for a download that can be cut.
IceGrid::Files Version(const std::string& name, unsigned seed, size_t bigSize = kBigSize)
{
    return {{"up.bat", Script(name)}, {"readme.txt", name + "\n"}, {"big.dat", RandomBytes(bigSize, seed)}};
}

const IceGrid::Files& V1()
{
    static const IceGrid::Files files = Version("v1", 31);
    return files;
}

const IceGrid::Files& V2()
{
    static const IceGrid::Files files = Version("v2", 32);
    return files;
}


// What befalls the group during the run.
enum class Mishap
{
    None,
    KillServing,   // the replica in use is killed mid-download
    FreezeServing, // the replica in use hangs mid-download (SIGSTOP)
    FreezeServingAndRegistry, // the same, and the registry hangs then too
    OlderMidFile,  // the replica that sent the file list dies mid-download; one still on v1 serves the rest
    OlderAtTheEnd, // it dies after the last chunk; one still on v1 answers the run's closing version check
    RegistryDown,  // the registry ended before the start; the replicas still run
    RegistryFrozen // the registry hangs from before the start
};

// How the run ends.
enum class Ending
{
    Completed, // after the Yes: every file of v2 in update/, the script run once
    GivenBack, // after the Yes: a box says so, the application is started again, status 1
    Hidden     // no question: the run failed unseen, status 0, the application left running
};

struct GridCase
{
    const char* name;
    Mishap mishap;
    Ending ending;
    const char* stderrPart; // what stderr says ("" = nothing at all)
    int timeoutMs;          // the harness's limit for the run: what the launcher promises, with room to start
    std::vector<std::string> options = {}; // more of the launcher's options
};

std::ostream& operator<<(std::ostream& out, const GridCase& c)
{
    return out << c.name;
}

class GridTest : public LauncherTest
{
protected:
    void TearDown() override
    {
        if (m_watcher.joinable())
            m_watcher.join();
        LauncherTest::TearDown();
    }

    void WriteGridStartXml(const IceGrid& grid)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<start>\n";
        xml += "  <server>" + std::string(IceGrid::kGroup) + "</server>\n";
        xml += "  <registry>" + grid.Registry() + "</registry>\n";
        xml += "  <start_prog>" + std::string(SAMPLE_APP_BINARY) + "</start_prog>\n</start>\n";
        m_work.Write("start.xml", xml);
    }

    // At the Yes runs `first`; once big.dat's compressed copy in update/
    // holds `bytes`, finds the replica in use and hands it to `what`, then
    // watches for a connection to another replica.
    BoxAnswer YesThenAt(std::uintmax_t bytes, IceGrid& grid, std::function<void(const std::string&)> what,
                        std::function<void()> first = [] {})
    {
        BoxAnswer yes = Yes();
        yes.then = [this, bytes, &grid, what, first] {
            m_firstPid = LaunchedApp().pid;
            m_watcher = std::thread([this, bytes, &grid, what, first] {
                first();
                const std::string partial = m_work / "update/big.dat.bz2";
                for (const Clock::time_point start = Clock::now(); SecondsSince(start) < 60;)
                {
                    std::error_code error;
                    if (fs::file_size(partial, error) >= bytes && !error)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                const std::vector<std::string> serving = grid.Serving();
                if (serving.size() != 1)
                    return; // no download in progress to break
                m_broken = serving.front();
                what(m_broken);
                const Clock::time_point broken = Clock::now();
                m_brokenAt = broken;
                while (!m_runEnded && SecondsSince(broken) < 120)
                {
                    for (const std::string& replica : grid.Serving())
                        if (replica != m_broken)
                        {
                            m_takenOverBy = replica;
                            m_failoverSeconds = SecondsSince(broken);
                            return;
                        }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        };
        return yes;
    }

    LauncherResult Run(std::vector<BoxAnswer> answers, int timeoutMs, std::vector<std::string> args = {})
    {
        LauncherOptions options = Options(std::move(answers));
        options.args = std::move(args);
        options.timeoutMs = timeoutMs;
        m_runEnded = false;
        LauncherResult result = RunLauncher(m_work.Path(), options);
        m_runEnded = true;
        if (m_watcher.joinable())
            m_watcher.join();
        return result;
    }

    // A completed update: the version's files in update/ and nowhere else,
    // its script run once, from the working directory; scripts.log then
    // holds `runs`.
    void ExpectCompleted(const LauncherResult& result, const IceGrid::Files& files,
                         const std::vector<std::string>& runs, const std::string& stderrText = "")
    {
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"Update"});
        EXPECT_EQ(result.unexpectedWindows, std::vector<std::string>{});
        EXPECT_EQ(result.stderrText, stderrText);
        for (const auto& [path, content] : files)
        {
            EXPECT_TRUE(ReadFile(m_work / ("update/" + path)) == content) << path << " is not the new version's";
            EXPECT_FALSE(FileExists(m_work / path)) << path << " was written to the working directory";
            EXPECT_FALSE(FileExists(m_work / ("update/" + path + ".bz2"))) << "a compressed download stayed behind";
        }
        EXPECT_EQ(ScriptRuns(runs.size()), runs);
        EXPECT_EQ(ReadFile(m_work / "script.cwd"), fs::canonical(m_work.Path()).string() + "\n");
        EXPECT_EQ(ScriptRuns(runs.size() + 1, 500), runs) << "the script ran twice";
    }

    // An agreed update that broke off: a second box says so, the
    // application runs again, no script, status 1.
    void ExpectGivenBack(const LauncherResult& result, const std::string& reason)
    {
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
        EXPECT_EQ(result.unexpectedWindows, std::vector<std::string>{});
        EXPECT_EQ(result.exitStatus, kFailedUpdate);
        EXPECT_EQ(result.stderrText.rfind("Update failed: ", 0), 0u) << result.stderrText;
        EXPECT_NE(result.stderrText.find(reason), std::string::npos) << result.stderrText;
        EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
        const SampleAppRecord again = LaunchedApp();
        EXPECT_NE(again.pid, m_firstPid) << "the application was not started again";
        EXPECT_TRUE(ProcessAlive(again.pid));
        EXPECT_EQ(ScriptRuns(1, 1000), std::vector<std::string>{});
    }

    // A run that failed before any question: nothing shown, nothing
    // downloaded, the application left running, status 0.
    void ExpectHidden(const LauncherResult& result, const std::string& reason)
    {
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.boxesAnswered.empty());
        EXPECT_EQ(result.unexpectedWindows, std::vector<std::string>{});
        EXPECT_FALSE(result.windowSeen);
        EXPECT_NE(result.stderrText.find(reason), std::string::npos) << result.stderrText;
        EXPECT_TRUE(ProcessAlive(LaunchedApp().pid)) << "the application is left alone";
        for (const std::string& name : ListDirectory(m_work / "update"))
            EXPECT_TRUE(name.rfind("IcePatch2.", 0) == 0 || name == "launcher.log" || "update/" + name == kPlayersFile)
                << name << " was downloaded";
        EXPECT_EQ(ScriptRuns(1, 500), std::vector<std::string>{});
    }

    std::thread m_watcher;
    std::atomic<bool> m_runEnded{false};
    std::string m_broken; // the replica the mishap befell
    std::string m_takenOverBy; // the replica that served after it
    double m_failoverSeconds = -1;
    std::atomic<Clock::time_point> m_brokenAt{};
    double m_gaveUpSeconds = -1; // from the mishap until the failure box was answered
    long m_firstPid = 0;
};

class GridCaseTest : public GridTest, public ::testing::WithParamInterface<GridCase>
{
};

// The size of a published file's compressed copy, from the summary.
std::uintmax_t CompressedSize(const std::string& directory, const std::string& path)
{
    std::istringstream summary(ReadFile(directory + "/IcePatch2.sum"));
    for (std::string line; std::getline(summary, line);)
    {
        std::istringstream fields(line);
        std::string name, checksum;
        std::uintmax_t size = 0;
        if (fields >> name >> checksum >> size && name == path)
            return size;
    }
    return 0;
}

TEST_P(GridCaseTest, Ends)
{
    const GridCase& c = GetParam();
    const bool midRollout = c.mishap == Mishap::OlderMidFile || c.mishap == Mishap::OlderAtTheEnd;
    const bool midDownload = c.mishap != Mishap::None && c.mishap != Mishap::RegistryDown &&
                             c.mishap != Mishap::RegistryFrozen;
    // A download to break is slowed to seconds, whatever the machine.
    IceGrid grid(3, midDownload ? std::optional<IceGrid::Link>(kSlowLink) : std::nullopt);
    if (midRollout)
    {
        // Halfway through a rollout: patch1 has v2, the others still v1 and
        // kept out of the group for now, so that the run starts on patch1.
        grid.Start(V1());
        grid.Publish("patch1", V2());
        grid.Disable("patch2");
        grid.Disable("patch3");
    }
    else
    {
        grid.Start(V2());
    }
    WriteGridStartXml(grid);
    m_work.Write(kPlayersFile, kPlayersContent);
    if (c.mishap == Mishap::RegistryDown)
        grid.KillRegistry();
    if (c.mishap == Mishap::RegistryFrozen)
        grid.FreezeRegistry();

    const std::uintmax_t begun = 64 * 1024;
    // The client keeps its connection to patch1 until that breaks: patch2
    // can join the group at the Yes, so that the kill comes at once.
    const auto patch2Joins = [&grid] { grid.Enable("patch2"); };
    const auto kill = [&grid](const std::string& serving) { grid.Kill(serving); };
    std::vector<BoxAnswer> answers;
    switch (c.mishap)
    {
    case Mishap::None:
        answers.push_back(Yes());
        break;
    case Mishap::KillServing:
        answers.push_back(YesThenAt(begun, grid, kill));
        break;
    case Mishap::FreezeServing:
        answers.push_back(YesThenAt(begun, grid, [&grid](const std::string& r) { grid.Freeze(r); }));
        break;
    case Mishap::FreezeServingAndRegistry:
        answers.push_back(YesThenAt(begun, grid, [&grid](const std::string& r) {
            grid.FreezeRegistry();
            grid.Freeze(r);
        }));
        break;
    case Mishap::OlderMidFile:
        answers.push_back(YesThenAt(begun, grid, kill, patch2Joins));
        break;
    case Mishap::OlderAtTheEnd:
        // Every chunk is in; the file is still being decompressed.
        answers.push_back(YesThenAt(CompressedSize(grid.Directory("patch1"), "big.dat"), grid, kill, patch2Joins));
        break;
    case Mishap::RegistryDown:
    case Mishap::RegistryFrozen:
        break;
    }
    if (c.ending == Ending::GivenBack)
        answers.push_back({"Update", "Return", [this] { m_gaveUpSeconds = SecondsSince(m_brokenAt); }});

    // Small requests: the download grows in small steps for the watcher.
    std::vector<std::string> options{"--IcePatch2Client.ChunkSize=4"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const LauncherResult result = Run(answers, c.timeoutMs, options);
    std::cout << "[ measured ] " << c.name << ": the launcher ran " << result.seconds << " s";
    if (!m_broken.empty())
        std::cout << "; a replica other than " << m_broken << " was connected to "
                  << (m_takenOverBy.empty() ? std::string("never") : std::to_string(m_failoverSeconds) + " s")
                  << " after the mishap";
    if (m_gaveUpSeconds >= 0)
        std::cout << "; the failure box was answered " << m_gaveUpSeconds << " s after it";
    std::cout << std::endl;

    switch (c.ending)
    {
    case Ending::Completed:
        ExpectCompleted(result, V2(), {"v2"}, c.stderrPart);
        if (c.mishap != Mishap::None)
        {
            EXPECT_FALSE(m_broken.empty()) << "the download ended before it could be broken";
            EXPECT_FALSE(m_takenOverBy.empty()) << "no other replica served the rest";
        }
        break;
    case Ending::GivenBack:
        ExpectGivenBack(result, c.stderrPart);
        EXPECT_FALSE(m_broken.empty()) << "the download ended before it could be broken";
        break;
    case Ending::Hidden:
        ExpectHidden(result, c.stderrPart);
        break;
    }
    EXPECT_EQ(ReadFile(m_work / kPlayersFile), kPlayersContent) << "a player's file was deleted";
    if (c.ending != Ending::GivenBack)
        return;

    // The next start completes v2.
    if (midRollout)
    {
        // The rollout is over, the killed replica is back.
        grid.Enable("patch3");
        grid.PublishCopy("patch2", "patch1");
        grid.PublishCopy("patch3", "patch1");
        grid.StartServer(m_broken);
    }
    else
    {
        // The hung replica is ended; the others serve once the registry,
        // which hung for longer than the node's session timeout, names them
        // again: a player's start before that finds no server.
        grid.ThawRegistry();
        grid.Kill(m_broken);
        std::vector<std::string> others;
        std::copy_if(grid.Replicas().begin(), grid.Replicas().end(), std::back_inserter(others),
                     [this](const std::string& replica) { return replica != m_broken; });
        grid.WaitUntilNamed(others);
    }
    const LauncherResult next = Run({Yes()}, 60000);
    // What the broken run had begun when it stopped is fetched again, and
    // said so; how much that is depends on where the run was.
    const std::string& said = next.stderrText;
    const std::size_t count = said.find_first_not_of("0123456789");
    const bool repaired = count > 0 && count != std::string::npos &&
                          said.compare(count, std::string::npos,
                                       " file(s) that an earlier update left unfinished are fetched again.\n") == 0;
    ExpectCompleted(next, V2(), {"v2"}, repaired ? said : "");
    EXPECT_EQ(ReadFile(m_work / kPlayersFile), kPlayersContent) << "a player's file was deleted";
}

const GridCase kCases[] = {
    {"ThroughTheGroupIntoUpdate", Mishap::None, Ending::Completed, "", 60000},
    // Removal asked for by name is refused while start.xml names a group.
    {"RemoveAskedKeepsPlayersFiles", Mishap::None, Ending::Completed, "", 60000,
     {"--IcePatch2.Remove=1", "--IcePatch2Client.Remove=1"}},
    {"ReplicaKilledMidDownload", Mishap::KillServing, Ending::Completed, "", 60000},
    {"ReplicaFrozenMidDownload", Mishap::FreezeServing, Ending::Completed, "", 60000},
    {"ReplicaAndRegistryFrozen", Mishap::FreezeServingAndRegistry, Ending::GivenBack,
     "did not answer (::Ice::InvocationTimeoutException); the registry could not name another server: "
     "::Ice::InvocationTimeoutException",
     60000},
    {"RegistryDownBeforeTheStart", Mishap::RegistryDown, Ending::Hidden, "the registry cannot be reached", 60000},
    {"RegistryFrozen", Mishap::RegistryFrozen, Ending::Hidden, "the registry did not answer", 35000},
    {"OlderReplicaServesTheRest", Mishap::OlderMidFile, Ending::GivenBack, "new version", 60000},
    {"OlderReplicaAnswersTheClosingCheck", Mishap::OlderAtTheEnd, Ending::GivenBack, "new version", 60000},
};

INSTANTIATE_TEST_SUITE_P(Grid, GridCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// A replica hung before the start: whichever replica the registry hands a
// start, it completes the update, or finds nothing new, without a word.
TEST_F(GridTest, ReplicaHungBeforeTheStart)
{
    IceGrid grid;
    grid.Start(V2());
    WriteGridStartXml(grid);
    grid.Freeze("patch1");

    const LauncherResult first = Run({Yes()}, 60000);
    std::cout << "[ measured ] replica hung before the start: the first start ran " << first.seconds << " s";
    ExpectCompleted(first, V2(), {"v2"});
    // The registry hands out the replicas in turn: later starts meet the
    // hung one first.
    for (int start = 2; start <= 4; ++start)
    {
        const LauncherResult again = Run({}, 60000);
        std::cout << ", start " << start << " " << again.seconds << " s";
        EXPECT_EQ(again.exitStatus, 0);
        EXPECT_TRUE(again.boxesAnswered.empty());
        EXPECT_EQ(again.stderrText, "") << "start " << start;
    }
    std::cout << std::endl;
}

TEST_F(GridTest, ThoroughRunRepairs)
{
    IceGrid grid;
    grid.Start(V2());
    WriteGridStartXml(grid);
    ExpectCompleted(Run({Yes()}, 60000), V2(), {"v2"});

    // A file of the same size with other bytes (as a run cut off between
    // versions could leave), and a file gone.
    m_work.Write("update/readme.txt", "v1\n");
    fs::remove(m_work / "update/up.bat");

    // The summary still says v2: a normal start finds nothing new.
    const LauncherResult normal = Run({}, 60000);
    EXPECT_EQ(normal.exitStatus, 0);
    EXPECT_TRUE(normal.boxesAnswered.empty());
    EXPECT_EQ(ReadFile(m_work / "update/readme.txt"), "v1\n");

    // A thorough run checksums every local file and fetches what differs.
    ExpectCompleted(Run({Yes()}, 60000, {"--IcePatch2.Thorough=1"}), V2(), {"v2", "v2"});
}

// Each replica's version as it answers it (its top checksum), "" for one
// that does not answer.
std::vector<std::string> Versions(const IceGrid& grid)
{
    std::vector<std::string> versions;
    for (const std::string& replica : grid.Replicas())
    {
        try
        {
            const std::vector<unsigned char> checksum = IceGrid::Checksum(grid.Proxy(replica));
            versions.emplace_back(checksum.begin(), checksum.end());
        }
        catch (const std::exception&)
        {
            versions.emplace_back();
        }
    }
    return versions;
}

struct Rollout
{
    ProgramRun script;
    std::vector<std::vector<std::string>> seen; // Versions() while the script ran, in order
    double disagreeSeconds = 0;                 // from the first replica on the new version to the last
};

// Runs the publishing script for every replica of `grid`, asking the
// replicas their versions all the while.
Rollout RollOut(const IceGrid& grid, const std::vector<std::string>& master, const std::string& newVersion)
{
    std::vector<std::string> argv{TEST_SOURCE_DIR "/../scripts/publish-replicas.sh", "--registry", grid.Registry()};
    argv.insert(argv.end(), master.begin(), master.end());
    for (const std::string& replica : grid.Replicas())
        argv.push_back(replica + "=" + grid.Directory(replica));

    Rollout rollout;
    std::atomic<bool> done{false};
    std::thread script([&] {
        rollout.script = RunProgram(argv, 120000, {"ICEGRIDADMIN_PASSWORD=test"});
        done = true;
    });
    Clock::time_point firstNew, allNew;
    bool anyNewSeen = false, allNewSeen = false;
    while (!done)
    {
        const std::vector<std::string> versions = Versions(grid);
        const auto onNew = std::count(versions.begin(), versions.end(), newVersion);
        if (onNew > 0 && !anyNewSeen)
        {
            anyNewSeen = true;
            firstNew = Clock::now();
        }
        if (onNew == static_cast<long>(versions.size()) && !allNewSeen)
        {
            allNewSeen = true;
            allNew = Clock::now();
        }
        rollout.seen.push_back(versions);
        // Each look makes a communicator per replica: a pause between looks
        // leaves the machine to the script.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    script.join();
    if (anyNewSeen && allNewSeen)
        rollout.disagreeSeconds = std::chrono::duration<double>(allNew - firstNew).count();
    return rollout;
}

// What each replica held while the script ran: at every look some replica
// answered with a whole version, and none ever with anything but the old
// or the new one.
void ExpectAlwaysServed(const Rollout& rollout, const std::string& oldVersion, const std::string& newVersion)
{
    EXPECT_FALSE(rollout.seen.empty());
    size_t noneAnswered = 0, halfMade = 0;
    for (const std::vector<std::string>& versions : rollout.seen)
    {
        noneAnswered += std::all_of(versions.begin(), versions.end(), [](const std::string& v) { return v.empty(); });
        halfMade += std::any_of(versions.begin(), versions.end(), [&](const std::string& v) {
            return !v.empty() && v != oldVersion && v != newVersion;
        });
    }
    EXPECT_EQ(noneAnswered, 0u) << "looks at which no replica answered, of " << rollout.seen.size();
    EXPECT_EQ(halfMade, 0u) << "looks at which a replica served neither version, of " << rollout.seen.size();
}

// Nothing of the script's own is left beside a replica's directory.
void ExpectNoStagingLeft(const IceGrid& grid)
{
    EXPECT_EQ(ListDirectory(grid.Root() + "/replicas"), grid.Replicas());
    for (const std::string& replica : grid.Replicas())
    {
        EXPECT_FALSE(FileExists(grid.Directory(replica) + ".new")) << replica;
        EXPECT_FALSE(FileExists(grid.Directory(replica) + ".old")) << replica;
    }
}

TEST_F(GridTest, PublishingScriptRollsOut)
{
    const size_t size = 512 * 1024;
    const IceGrid::Files v1 = {{"up.bat", Script("v1")},
                               {"readme.txt", "v1\n"},
                               {"old.dat", "dropped in v2\n"},
                               {"big.dat", RandomBytes(size, 41)}};
    const IceGrid::Files v2 = {{"up.bat", Script("v2")},
                               {"readme.txt", "v2\n"},
                               {"big.dat", RandomBytes(size, 42)},
                               {"levels/new.dat", "added in v2\n"}};
    const IceGrid::Files v3 = {{"up.bat", Script("v3")},
                               {"readme.txt", "v3\n"},
                               {"big.dat", RandomBytes(size, 43)},
                               {"levels/new.dat", "changed in v3\n"}};
    IceGrid grid;
    grid.Start(v1);
    WriteGridStartXml(grid);
    ExpectCompleted(Run({Yes()}, 60000), v1, {"v1"});
    const std::vector<std::string> onV1 = Versions(grid);
    ASSERT_EQ(std::count(onV1.begin(), onV1.end(), onV1.front()), 3);

    // A master that cannot be reached changes nothing.
    const ProgramRun unreachable =
        RunProgram({TEST_SOURCE_DIR "/../scripts/publish-replicas.sh", "--registry", grid.Registry(), "--master",
                    "tcp -h 127.0.0.1 -p " + std::to_string(PatchServer::FreePort()),
                    "patch1=" + grid.Directory("patch1")},
                   60000, {"ICEGRIDADMIN_PASSWORD=test"});
    EXPECT_EQ(unreachable.status, 1) << unreachable.output;
    EXPECT_NE(unreachable.output.find("patch1 still serves the old version"), std::string::npos)
        << unreachable.output;
    EXPECT_EQ(Versions(grid), onV1);
    ExpectNoStagingLeft(grid);

    // v2 from a directory. The same files served on their own give the
    // version every replica must end up with.
    TempDir masterDir;
    PatchServer reference;
    for (const auto& [path, content] : v2)
    {
        masterDir.Write(path, content);
        reference.Add(path, content);
    }
    reference.Start();
    const std::vector<unsigned char> v2Checksum = IceGrid::Checksum(reference.Proxy());
    const std::string onV2(v2Checksum.begin(), v2Checksum.end());
    const Rollout toV2 = RollOut(grid, {"--master-dir", masterDir.Path()}, onV2);
    EXPECT_EQ(toV2.script.status, 0) << toV2.script.output;
    ExpectAlwaysServed(toV2, onV1.front(), onV2);
    EXPECT_EQ(Versions(grid), std::vector<std::string>(3, onV2));
    for (const std::string& replica : grid.Replicas())
        EXPECT_FALSE(FileExists(grid.Directory(replica) + "/old.dat")) << replica << " kept a file v2 dropped";
    ExpectNoStagingLeft(grid);
    std::cout << "[ measured ] rollout to v2 from a directory: replicas disagreed for " << toV2.disagreeSeconds
              << " s (" << toV2.seen.size() << " looks)" << std::endl;

    ExpectCompleted(Run({Yes()}, 60000), v2, {"v1", "v2"});
    EXPECT_EQ(ReadFile(m_work / "update/old.dat"), "dropped in v2\n") << "a player's file was deleted";

    // v3 from a running master server, each replica's copy made just before
    // its restart.
    PatchServer master;
    for (const auto& [path, content] : v3)
        master.Add(path, content);
    master.Start();
    const std::vector<unsigned char> v3Checksum = IceGrid::Checksum(master.Proxy());
    const std::string onV3(v3Checksum.begin(), v3Checksum.end());
    const Rollout toV3 =
        RollOut(grid, {"--one-by-one", "--master", "tcp -h 127.0.0.1 -p " + std::to_string(master.Port())}, onV3);
    EXPECT_EQ(toV3.script.status, 0) << toV3.script.output;
    ExpectAlwaysServed(toV3, onV2, onV3);
    EXPECT_EQ(Versions(grid), std::vector<std::string>(3, onV3));
    ExpectNoStagingLeft(grid);
    std::cout << "[ measured ] rollout to v3 from a server, one by one: replicas disagreed for "
              << toV3.disagreeSeconds << " s (" << toV3.seen.size() << " looks)" << std::endl;

    ExpectCompleted(Run({Yes()}, 60000), v3, {"v1", "v2", "v3"});
}
} // namespace
