// A product's life as the player meets it: one version after another, and
// updates that break off (server killed, hung, republished; disk full). An
// agreed update that does not complete is said in a box, gives the player
// the application back and ends with status 1; the next start completes it.
#include "LauncherFixture.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
const int kFailedUpdate = 1;

// The paths of a summary file, each as often as it is listed.
std::multiset<std::string> SummaryPaths(const std::string& file)
{
    std::multiset<std::string> paths;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        paths.insert(line.substr(0, line.find('\t')));
    return paths;
}

class UpdateLifeTest : public LauncherTest
{
protected:
    void TearDown() override
    {
        if (m_watcher.joinable())
            m_watcher.join();
        LauncherTest::TearDown();
    }

    // Once the download of `file` has begun (its compressed copy in update/
    // has grown), does `what` to the server. m_broken tells whether it was
    // in time: a run that ended first was not broken off in the middle.
    BoxAnswer YesThenMidDownload(const std::string& file, std::function<void()> what)
    {
        BoxAnswer yes = Yes();
        yes.then = [this, file, what] {
            m_firstPid = LaunchedApp().pid;
            m_watcher = std::thread([this, file, what] {
                const std::string partial = m_work / ("update/" + file + ".bz2");
                bool begun = false;
                for (int i = 0; i < 2000 && !begun; ++i)
                {
                    std::error_code error;
                    begun = fs::file_size(partial, error) > 64 * 1024 && !error;
                    if (!begun)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                what();
                m_brokenAt = std::chrono::steady_clock::now();
                m_broken = begun && !FileExists(m_work / ("update/" + file));
            });
        };
        return yes;
    }

    // A run that broke off after the Yes: one box that says so, the
    // application running again, no script, status 1.
    void ExpectGivenBack(const LauncherResult& result, const std::string& reason)
    {
        m_watcher.join();
        EXPECT_TRUE(m_broken);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
        EXPECT_TRUE(result.unexpectedWindows.empty());
        EXPECT_EQ(result.exitStatus, kFailedUpdate);
        EXPECT_EQ(result.stderrText.rfind("Update failed: ", 0), 0u) << result.stderrText;
        EXPECT_NE(result.stderrText.find(reason), std::string::npos) << result.stderrText;
        EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
        const SampleAppRecord again = LaunchedApp();
        EXPECT_NE(again.pid, m_firstPid) << "the application was not started again";
        EXPECT_TRUE(ProcessAlive(again.pid));
        EXPECT_EQ(ScriptRuns(1, 1000), std::vector<std::string>{});
    }

    // Publishes `files` on a fresh server and runs the launcher with a Yes.
    LauncherResult Update(PatchServer& server, std::vector<std::string> args = {})
    {
        WriteStartXml(server.Address());
        LauncherOptions options = Options({Yes()});
        options.args = std::move(args);
        return RunLauncher(m_work.Path(), options);
    }

    // The address of a line of 1 MB/s to `server`: a download is still under
    // way when the test breaks it off, on any machine.
    std::string SlowLine(const PatchServer& server)
    {
        m_line.reset(new Relay(server.Port(), 0, 1024 * 1024));
        return "127.0.0.1:" + std::to_string(m_line->Port());
    }

    // A run of the launcher, Yes answered and then the failure's box, on a
    // disk of its own: a small file system of `size` over update/, in a
    // mount namespace that ends with the launcher; `afterwards` runs in the
    // working directory before it goes. Needs root.
    LauncherOptions OnASmallDisk(const std::string& size, const std::string& afterwards)
    {
        BoxAnswer yes = Yes();
        yes.then = [this] {
            m_firstPid = LaunchedApp().pid;
            m_broken = true;
        };
        m_watcher = std::thread([] {});
        LauncherOptions options = Options({yes, {"Update", "Return"}});
        options.binary = "/usr/bin/unshare";
        options.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=" + size + " tmpfs update || exit 99; \"$0\"; status=$?; " +
                            afterwards + "; exit $status",
                        LAUNCHER_BINARY};
        return options;
    }

    std::unique_ptr<Relay> m_line;
    std::thread m_watcher;
    std::atomic<bool> m_broken{false};
    std::chrono::steady_clock::time_point m_brokenAt;
    long m_firstPid = 0;
};

TEST_F(UpdateLifeTest, EachVersionItsScriptOnce)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> runs; // scripts.log afterwards
        const char* stderrText;
    } versions[] = {
        {"v1", {{"up.bat", VersionScript("v1")}, {"readme.txt", "one\n"}, {"old.dat", "dropped in v3\n"}}, {"v1"}, ""},
        {"v2", {{"up.bat", VersionScript("v2")}, {"readme.txt", "two\n"}, {"old.dat", "dropped in v3\n"}}, {"v1", "v2"}, ""},
        {"v3 without a script",
         {{"readme.txt", "three\n"}, {"new/level.dat", "added in v3\n"}},
         {"v1", "v2"},
         "Not starting update/up.bat: the patch server did not publish it [launcher " LAUNCHER_VERSION
         ", patch server "},
        {"v4 brings a script back", {{"up.bat", VersionScript("v4")}, {"readme.txt", "four\n"}}, {"v1", "v2", "v4"}, ""},
    };
    for (const auto& v : versions)
    {
        SCOPED_TRACE(v.name);
        PatchServer server;
        std::set<std::string> published;
        for (const auto& [path, content] : v.files)
            server.Add(path, content);
        server.Start();
        const LauncherResult result = Update(server);

        EXPECT_EQ(result.exitStatus, 0);
        // The one line, which names the launcher and the server.
        if (*v.stderrText)
        {
            EXPECT_EQ(result.stderrText.rfind(v.stderrText, 0), 0u) << result.stderrText;
        }
        EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), *v.stderrText ? 1 : 0)
            << result.stderrText;
        EXPECT_EQ(ScriptRuns(v.runs.size()), v.runs);
        for (const auto& [path, content] : v.files)
            EXPECT_EQ(ReadFile(m_work / ("update/" + path)), content) << path;

        // The summary is the server's list, one entry a file.
        const std::multiset<std::string> local = SummaryPaths(m_work / "update/IcePatch2.sum");
        const std::multiset<std::string> served = SummaryPaths(server.Directory() + "/IcePatch2.sum");
        EXPECT_EQ(local, served);

        // The next start finds nothing new: no question, no script.
        const LauncherResult again = RunLauncher(m_work.Path(), Options());
        EXPECT_EQ(again.exitStatus, 0);
        EXPECT_TRUE(again.boxesAnswered.empty());
        EXPECT_TRUE(again.unexpectedWindows.empty());
        EXPECT_FALSE(again.windowSeen);
        EXPECT_EQ(ScriptRuns(v.runs.size() + 1, 500), v.runs);
    }
    // Files the server dropped stay: nothing of the player's is deleted.
    EXPECT_EQ(ReadFile(m_work / "update/old.dat"), "dropped in v3\n");
}

// An update script that fails (the application's folder read-only, a copy
// that fails): the launcher keeps its status and output, the next start
// tells the player once and offers the update again, and Yes runs the
// script once more; after it succeeds, nothing is left to offer.
TEST_F(UpdateLifeTest, FailedScriptToldAndOfferedAgain)
{
    PatchServer server;
    server.Add("up.bat", "#!/bin/sh\necho ran >> scripts-ran\n"
                         "if [ -f fail-once ]; then rm fail-once; echo 'cannot copy level.dat' >&2; exit 3; fi\n");
    server.Add("level.dat", "level two\n");
    server.Start();
    m_work.Write("fail-once", "");
    const auto waitFor = [](const std::string& path, const std::string& text) {
        for (int i = 0; i < 600 && ReadFile(path).find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ReadFile(path);
    };

    const LauncherResult first = Update(server);
    EXPECT_EQ(first.exitStatus, 0) << first.stderrText;
    EXPECT_EQ(waitFor(m_work / "update/launcher.script", "exit"), "exit 3\n");
    EXPECT_NE(ReadFile(m_work / "update/launcher.script.log").find("cannot copy level.dat"), std::string::npos);
    EXPECT_TRUE(FileExists(m_work / "update/launcher.pending")) << "the update is not offered again";

    // Told, then asked; Yes runs the script again.
    const LauncherResult second = RunLauncher(m_work.Path(), Options({{"Update", "Return"}, Yes()}));
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
    EXPECT_NE(second.stderrText.find("The update script of the last update failed (exit 3)"), std::string::npos)
        << second.stderrText;
    EXPECT_EQ(waitFor(m_work / "update/launcher.script", "exit"), "exit 0\n");
    EXPECT_EQ(waitFor(m_work / "scripts-ran", "ran\nran\n"), "ran\nran\n");
    EXPECT_FALSE(FileExists(m_work / "update/launcher.pending"));

    const LauncherResult third = RunLauncher(m_work.Path(), Options());
    EXPECT_EQ(third.exitStatus, 0);
    EXPECT_TRUE(third.unexpectedWindows.empty()) << "told or asked again";
    EXPECT_EQ(third.stderrText, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ReadFile(m_work / "scripts-ran"), "ran\nran\n");
}

// The README's example update script, as a publisher copies it: the game's
// files from update/game/ over the game's folder, then the files the
// version dropped removed; a second run changes nothing.
TEST_F(UpdateLifeTest, ExampleScriptInstalls)
{
    PatchServer server;
    server.Add("up.bat", ReadFile(std::string(TEST_SOURCE_DIR) + "/../docs/examples/linux/up.bat"));
    server.Add("game/level.dat", "level two\n");
    server.Add("game/maps/new.map", "a new map\n");
    server.Add("removed.txt", "old.dat\nmaps/gone.map\n");
    server.Start();
    m_work.Write("level.dat", "level one\n");
    m_work.Write("old.dat", "dropped by version two\n");
    m_work.Write("maps/gone.map", "dropped too\n");
    m_work.Write("player.sav", "the player's own\n");

    const LauncherResult result = Update(server);
    EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
    for (int i = 0; i < 600 && ReadFile(m_work / "update/launcher.script").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto expectInstalled = [this](const char* when) {
        EXPECT_EQ(ReadFile(m_work / "update/launcher.script"), "exit 0\n") << when;
        EXPECT_EQ(ReadFile(m_work / "level.dat"), "level two\n") << when;
        EXPECT_EQ(ReadFile(m_work / "maps/new.map"), "a new map\n") << when;
        EXPECT_FALSE(FileExists(m_work / "old.dat")) << when;
        EXPECT_FALSE(FileExists(m_work / "maps/gone.map")) << when;
        EXPECT_EQ(ReadFile(m_work / "player.sav"), "the player's own\n") << when;
    };
    expectInstalled("after the update");
    const std::string again = "cd '" + m_work.Path() + "' && /bin/sh update/up.bat";
    EXPECT_EQ(std::system(again.c_str()), 0);
    expectInstalled("after a second run");
}

TEST_F(UpdateLifeTest, ServerKilledMidDownload)
{
    PatchServer server;
    server.Add("up.bat", VersionScript("v2"));
    server.Add("big.dat", RandomBytes(4 * 1024 * 1024, 7));
    server.Start();
    WriteStartXml(SlowLine(server));
    LauncherOptions options =
        Options({YesThenMidDownload("big.dat", [&server] { server.Kill(); }), {"Update", "Return"}});
    options.args = {"--IcePatch2Client.ChunkSize=4"}; // small requests: a download long enough to cut
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    ExpectGivenBack(result, "cannot be reached");
    EXPECT_FALSE(FileExists(m_work / "update/big.dat.bz2")) << "the partial download stays behind";

    // The next start completes it, and the script runs once.
    PatchServer back;
    back.Add("up.bat", VersionScript("v2"));
    back.Add("big.dat", RandomBytes(4 * 1024 * 1024, 7));
    back.Start();
    EXPECT_EQ(Update(back).exitStatus, 0);
    EXPECT_EQ(ReadFile(m_work / "update/big.dat"), RandomBytes(4 * 1024 * 1024, 7));
    EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
    EXPECT_EQ(ScriptRuns(2, 500), std::vector<std::string>{"v2"});
}

TEST_F(UpdateLifeTest, FailureSaidInChinese)
{
    PatchServer server;
    server.Add("big.dat", RandomBytes(4 * 1024 * 1024, 12));
    server.Start();
    WriteStartXml(SlowLine(server));
    BoxAnswer yes = YesThenMidDownload("big.dat", [&server] { server.Kill(); });
    yes.title = "更新";
    LauncherOptions options = Options({yes, {"更新", "Return"}});
    options.env = {"SAMPLE_APP_RECORD=" + (m_work / "app.record"), "LANG=zh_CN.UTF-8", "LC_ALL=", "LANGUAGE="};
    options.args = {"--IcePatch2Client.ChunkSize=4"};
    options.progressTitle = "更新...";
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    m_watcher.join();
    EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"更新", "更新"}));
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_EQ(result.exitStatus, kFailedUpdate);
    EXPECT_NE(LaunchedApp().pid, m_firstPid);
}

// Escape on the progress window asks whether to stop; the answer decides.
TEST_F(UpdateLifeTest, StopQuestion)
{
    PatchServer server;
    server.Add("up.bat", VersionScript("v2"));
    server.Add("big.dat", RandomBytes(1024 * 1024, 13));
    server.Start();
    // A slow line: the download is still under way when Escape comes, on
    // any machine.
    Relay line(server.Port(), 0, 256 * 1024);
    WriteStartXml("127.0.0.1:" + std::to_string(line.Port()));

    const struct
    {
        const char* name;
        const char* keys; // the answer to "Do you want to stop the update?" (No is the default)
        int exitStatus;
        std::vector<std::string> runs;
    } cases[] = {{"no", "Return", 0, {"v2"}}, {"yes", "alt+y", kFailedUpdate, {}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_work / "update");
        fs::remove(m_work / "scripts.log");
        BoxAnswer yes = YesThenMidDownload("big.dat", [] {
            const std::string progress = "xdotool search --onlyvisible --name '^Update\\.\\.\\.$' | head -n1";
            std::system(("xdotool windowfocus --sync $(" + progress + ") key Escape >/dev/null 2>&1").c_str());
        });
        LauncherOptions options = Options({yes, {"Update", c.keys}});
        options.args = {"--IcePatch2Client.ChunkSize=4"};
        const LauncherResult result = RunLauncher(m_work.Path(), options);
        m_watcher.join();

        EXPECT_TRUE(m_broken) << "the download was over before Escape";
        EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
        EXPECT_TRUE(result.unexpectedWindows.empty()) << "a stop the user asked for needs no box";
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.stderrText, "");
        EXPECT_EQ(ScriptRuns(c.runs.size(), c.runs.empty() ? 1000 : 10000), c.runs);
        EXPECT_EQ(FileExists(m_work / "update/big.dat"), !c.runs.empty());
        EXPECT_FALSE(FileExists(m_work / "update/big.dat.bz2"));
        const SampleAppRecord app = LaunchedApp();
        EXPECT_EQ(ProcessAlive(app.pid), c.runs.empty()) << "the application is back only after a stop";
    }
}

TEST_F(UpdateLifeTest, ServerHungAfterYes)
{
    PatchServer server;
    server.Add("up.bat", VersionScript("v2"));
    server.Add("big.dat", RandomBytes(4 * 1024 * 1024, 8));
    server.Start();
    WriteStartXml(SlowLine(server));
    LauncherOptions options =
        Options({YesThenMidDownload("big.dat", [&server] { server.Freeze(); }), {"Update", "Return"}});
    options.args = {"--IcePatch2Client.ChunkSize=4"};
    options.timeoutMs = 90000;
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    const double sinceHung = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_brokenAt).count();
    ExpectGivenBack(result, "did not answer");
    std::cout << "[ measured ] server hung mid-download: the launcher ended " << sinceHung << " s later\n";
}

TEST_F(UpdateLifeTest, ServerHungBeforeQuestion)
{
    PatchServer server;
    server.Add("readme.txt", "v2\n");
    server.Start();
    server.Freeze();
    WriteStartXml(server.Address());
    LauncherOptions options = Options();
    options.timeoutMs = 90000;
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_FALSE(result.windowSeen);
    EXPECT_NE(result.stderrText.find("did not answer"), std::string::npos) << result.stderrText;
    EXPECT_TRUE(ProcessAlive(LaunchedApp().pid)) << "the application is left alone";
    std::cout << "[ measured ] server hung before the question: the launcher ended after " << result.seconds
              << " s\n";
}

TEST_F(UpdateLifeTest, RepublishedMidDownload)
{
    PatchServer v2;
    v2.Add("up.bat", VersionScript("v2"));
    v2.Add("big.dat", RandomBytes(4 * 1024 * 1024, 9));
    v2.Start();
    // v3 replaces v2 at the same address while the client downloads.
    PatchServer v3;
    v3.Add("up.bat", VersionScript("v3"));
    v3.Add("big.dat", RandomBytes(4 * 1024 * 1024, 10));
    v3.UsePort(v2.Port());
    WriteStartXml(SlowLine(v2));
    LauncherOptions options = Options({YesThenMidDownload("big.dat",
                                                          [&] {
                                                              v2.Kill();
                                                              v3.Start();
                                                          }),
                                       {"Update", "Return"}});
    // Retries that wait for the new server to come up, as a short outage
    // would have them.
    options.args = {"--IcePatch2Client.ChunkSize=4", "--Ice.RetryIntervals=0 500 1000 2000 4000"};
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    ExpectGivenBack(result, "new version");

    EXPECT_EQ(Update(v3).exitStatus, 0);
    EXPECT_EQ(ReadFile(m_work / "update/big.dat"), RandomBytes(4 * 1024 * 1024, 10));
    EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v3"});
}

TEST_F(UpdateLifeTest, DiskFull)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(m_work / "update");

    PatchServer server;
    server.Add("up.bat", VersionScript("v2"));
    server.Add("big.dat", RandomBytes(3 * 1024 * 1024, 11));
    server.Start();
    WriteStartXml(server.Address());
    // What is left on the small disk is listed before it goes.
    const LauncherResult result = RunLauncher(m_work.Path(), OnASmallDisk("1m", "ls -A update > left-in-update"));

    // Refused as its bytes pass, before the disk is full.
    ExpectGivenBack(result, "more than the disk can spare");
    // Only the small files of the launcher and the library: the summary, the
    // logs, the record of the update the player agreed to.
    std::istringstream left(ReadFile(m_work / "left-in-update"));
    for (std::string name; std::getline(left, name);)
        EXPECT_TRUE(name.rfind("IcePatch2.", 0) == 0 || name == "launcher.pending" || name == "launcher.log")
            << name << " was left in the full data directory";
    EXPECT_TRUE(ListDirectory(m_work / "update").empty()) << "the small file system was not the launcher's own";
}

// Without a publisher's key, a bzip2 bomb (a file whose compressed copy of
// a few hundred bytes unpacks to 512 MiB) cannot fill the disk: the files
// of an update may unpack to what the disk has free less a tenth (at most
// 256 MiB). On a small file system of 320 MiB the bomb is refused as its
// bytes pass; the player is told the disk is full, and nothing large was
// written.
TEST_F(UpdateLifeTest, BombCannotFillTheDisk)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(m_work / "update");

    PatchServer server;
    server.Add("up.bat", VersionScript("v2"));
    server.Add("level.dat", "sixteen bytes..\n");
    server.ServeBomb("level.dat", 512 * 1024 * 1024);
    server.Start();
    WriteStartXml(server.Address());
    const LauncherResult result =
        RunLauncher(m_work.Path(), OnASmallDisk("320m", "du -sk update | cut -f1 > used-in-update"));

    ExpectGivenBack(result, "more than the disk can spare");
    const std::string used = ReadFile(m_work / "used-in-update");
    ASSERT_FALSE(used.empty());
    EXPECT_LT(std::stol(used), 1024) << "KiB written to the small file system";
}

TEST_F(UpdateLifeTest, AddressWithoutColon)
{
    PatchServer server;
    server.Add("up.bat", VersionScript("grid"));
    server.Add("readme.txt", "v2\n");
    server.Start();
    WriteStartXml("patch-servers");
    LauncherOptions options = Options({Yes()});
    options.args = {"--IcePatch2Client.Proxy=" + server.Proxy()};
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(ReadFile(m_work / "update/readme.txt"), "v2\n");
    EXPECT_FALSE(FileExists(m_work / "readme.txt")) << "the working directory was patched";
    EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"grid"});
}

// An application that had ended before the question (a launcher script that
// returned, a game the player closed): asking it to quit finds no process,
// which is no failure: nothing on stderr, and the update installs.
TEST_F(UpdateLifeTest, ApplicationEndedBeforeTheQuestionIsNoFailure)
{
    PatchServer server;
    server.Add("up.bat", "#!/bin/sh\necho ran >> scripts-ran\n");
    server.Add("level.dat", "level two\n");
    server.Start();
    m_work.Write("start.xml", "<start>\n  <server>" + server.Address() +
                                  "</server>\n  <start_prog>/bin/true</start_prog>\n</start>\n");
    const LauncherResult result = RunLauncher(m_work.Path(), Options({Yes()}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.stderrText, "");
    for (int i = 0; i < 200 && ReadFile(m_work / "scripts-ran").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFile(m_work / "scripts-ran"), "ran\n");
}
} // namespace
