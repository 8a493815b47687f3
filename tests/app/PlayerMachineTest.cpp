// A player's machine as it really is: links in the data directory, a damaged
// summary, a launcher killed at any step, two launchers at once, an
// application that will not quit, a server that sends other content than it
// lists, a data directory that cannot be written. Nothing outside the data
// directory is touched, nothing crashes, and an update that was downloaded
// is installed once.
#include "LauncherFixture.h"
#include "patch/filelist/FileSummary.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace
{
const int kFailedUpdate = 1;

// The first visible window whose title matches `regex`, or "".
std::string FirstWindow(const std::string& regex)
{
    std::string id;
    if (std::FILE* pipe = popen(("xdotool search --onlyvisible --name '" + regex + "' 2>/dev/null").c_str(), "r"))
    {
        char buffer[64];
        if (std::fgets(buffer, sizeof buffer, pipe))
            id = buffer;
        pclose(pipe);
    }
    return id;
}

// Ends a sample application the launcher started, and nothing else that
// may have its pid since.
void EndApplication(long pid)
{
    if (ProcessAlive(pid) && ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind(SAMPLE_APP_BINARY, 0) == 0)
        kill(static_cast<pid_t>(pid), SIGKILL);
}

class PlayerMachineTest : public LauncherTest
{
protected:
    void TearDown() override
    {
        for (std::thread& watcher : m_watchers)
            if (watcher.joinable())
                watcher.join();
        LauncherTest::TearDown();
    }

    // Version 1 of a product, installed as a player would: asked, Yes.
    void InstallVersion1()
    {
        PatchServer v1;
        v1.Add("up.bat", VersionScript("v1"));
        v1.Add("readme.txt", "one\n");
        v1.Add("notes.txt", "notes one\n");
        v1.Add("data/level.dat", "level one\n");
        v1.Start();
        WriteStartXml(v1.Address());
        const LauncherResult result = RunLauncher(m_work.Path(), Options({Yes()}));
        ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
        ASSERT_EQ(ScriptRuns(1), std::vector<std::string>{"v1"});
    }

    // Version 2: every file of version 1 changed.
    static void AddVersion2(PatchServer& server)
    {
        server.Add("up.bat", VersionScript("v2"));
        server.Add("readme.txt", "two\n");
        server.Add("notes.txt", "notes two\n");
        server.Add("data/level.dat", "level two\n");
    }

    // What is outside the data directory for links to point at.
    void Plant()
    {
        m_elsewhere.Write("victim.txt", "the player's own\n");
        m_elsewhere.Write("victim-dir/keep.txt", "keep me\n");
        m_elsewhere.Write("victim-dir/stray.txt.bz2", "not the launcher's to remove\n");
    }

    // The folder outside is as Plant() left it.
    void ExpectElsewhereUntouched()
    {
        EXPECT_EQ(ReadFile(m_elsewhere / "victim.txt"), "the player's own\n");
        EXPECT_EQ(ReadFile(m_elsewhere / "victim-dir/keep.txt"), "keep me\n");
        EXPECT_EQ(ReadFile(m_elsewhere / "victim-dir/stray.txt.bz2"), "not the launcher's to remove\n");
        EXPECT_EQ(ListDirectory(m_elsewhere.Path()), (std::vector<std::string>{"victim-dir", "victim.txt"}));
        EXPECT_EQ(ListDirectory(m_elsewhere / "victim-dir"), (std::vector<std::string>{"keep.txt", "stray.txt.bz2"}));
    }

    static int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

    // Runs `what` on a thread of its own once `ready` holds (polled).
    void When(std::function<bool()> ready, std::function<void()> what)
    {
        m_watchers.emplace_back([ready, what] {
            for (int i = 0; i < 6000 && !ready(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            what();
        });
    }

    // Whether the file has begun to arrive.
    static bool Growing(const std::string& path)
    {
        std::error_code error;
        return fs::file_size(path, error) > 16 * 1024 && !error;
    }

    TempDir m_elsewhere;
    std::vector<std::thread> m_watchers;
};

// A link inside the data directory, there before the run: the run refuses
// it before anything is written, quietly since nobody was asked yet, and
// leaves the link and what it points to as they are.
TEST_F(PlayerMachineTest, LinksPlantedBeforeTheRun)
{
    InstallVersion1();
    Plant();
    const struct
    {
        const char* name;
        const char* link;   // in update/
        const char* target; // in the folder elsewhere
    } cases[] = {
        {"a folder on the way", "data", "victim-dir"},
        {"a file to be replaced", "readme.txt", "victim.txt"},
        {"a compressed copy to be emptied", "notes.txt.bz2", "victim-dir"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string link = m_work / (std::string("update/") + c.link);
        fs::remove_all(link);
        fs::create_symlink(m_elsewhere / c.target, link);

        PatchServer v2;
        AddVersion2(v2);
        v2.Start();
        WriteStartXml(v2.Address());
        const LauncherResult result = RunLauncher(m_work.Path(), Options());

        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.boxesAnswered.empty());
        EXPECT_TRUE(result.unexpectedWindows.empty()) << "asked, or told, about a link";
        EXPECT_EQ(result.stderrText.rfind(std::string("Update failed: `") + c.link +
                                              "' in the data directory is a link, which the update does not write "
                                              "through [launcher " LAUNCHER_VERSION ", patch server ",
                                          0),
                  0u)
            << result.stderrText;
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was removed";
        ExpectElsewhereUntouched();
        fs::remove(link);
    }
    EXPECT_EQ(ScriptRuns(2, 500), std::vector<std::string>{"v1"});
}

// Without a summary the library checksums every local file and removes
// stray compressed copies wherever a link leads: no run goes there.
TEST_F(PlayerMachineTest, LinkWithoutSummary)
{
    Plant();
    fs::create_directories(m_work / "update");
    fs::create_symlink(m_elsewhere / "victim-dir", m_work / "update/shortcut");
    PatchServer v2;
    AddVersion2(v2);
    v2.Start();
    WriteStartXml(v2.Address());
    const LauncherResult result = RunLauncher(m_work.Path(), Options());

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_NE(result.stderrText.find("`shortcut' in the data directory is a link"), std::string::npos)
        << result.stderrText;
    EXPECT_EQ(Lines(result.stderrText), 1) << result.stderrText;
    ExpectElsewhereUntouched();
}

// A link that appears while the update downloads: the file it stands for is
// refused before it is written; the player is told and gets the application
// back.
TEST_F(PlayerMachineTest, LinkAppearsDuringTheRun)
{
    InstallVersion1();
    Plant();
    PatchServer v2;
    AddVersion2(v2);
    v2.Add("big.dat", RandomBytes(1024 * 1024, 21)); // sorts before readme.txt
    v2.Start();
    Relay line(v2.Port(), 0, 512 * 1024);
    WriteStartXml("127.0.0.1:" + std::to_string(line.Port()));
    long firstPid = 0;
    BoxAnswer yes = Yes();
    yes.then = [&] {
        firstPid = LaunchedApp().pid;
        When([this] { return Growing(m_work / "update/big.dat.bz2"); },
             [this] {
                 fs::remove(m_work / "update/readme.txt");
                 fs::create_symlink(m_elsewhere / "victim.txt", m_work / "update/readme.txt");
             });
    };
    const LauncherResult result = RunLauncher(m_work.Path(), Options({yes, {"Update", "Return"}}));
    m_watchers.back().join();

    EXPECT_EQ(result.exitStatus, kFailedUpdate);
    EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
    EXPECT_NE(result.stderrText.find("`readme.txt' in the data directory is a link"), std::string::npos)
        << result.stderrText;
    EXPECT_EQ(Lines(result.stderrText), 1) << result.stderrText;
    ExpectElsewhereUntouched();
    EXPECT_TRUE(fs::is_symlink(m_work / "update/readme.txt"));
    EXPECT_NE(LaunchedApp().pid, firstPid) << "the application was not started again";
    EXPECT_EQ(ScriptRuns(2, 500), std::vector<std::string>{"v1"});
}

// A summary the library could not read safely (it crashed on some of these)
// is taken for missing: the local files are checksummed instead, and found
// up to date.
TEST_F(PlayerMachineTest, DamagedSummary)
{
    InstallVersion1();
    const std::string summary = m_work / "update/IcePatch2.sum";
    const std::string intact = ReadFile(summary);
    const std::string firstLine = intact.substr(0, intact.find('\n') + 1);
    const struct
    {
        const char* name;
        std::string content;
    } cases[] = {
        {"an empty checksum", "readme.txt\t\t5\t0\n" + intact},
        {"a NUL byte", intact + std::string("x\0y\t", 4) + firstLine.substr(firstLine.find('\t') + 1)},
        {"cut right after a path", intact + "data/level.dat\t"},
        {"cut in a checksum", intact.substr(0, intact.size() - 30)},
        {"a bad escape", "bad\\x\t" + firstLine.substr(firstLine.find('\t') + 1) + intact},
        {"an overlong checksum", "readme.txt\t" + std::string(1000, 'a') + "\t5\t0\n" + intact},
        {"a 5 MB line", std::string(5 * 1024 * 1024, 'p') + "\t" + firstLine.substr(firstLine.find('\t') + 1)},
    };
    PatchServer v1;
    v1.Add("up.bat", VersionScript("v1"));
    v1.Add("readme.txt", "one\n");
    v1.Add("notes.txt", "notes one\n");
    v1.Add("data/level.dat", "level one\n");
    v1.Start();
    WriteStartXml(v1.Address());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream(summary, std::ios::binary | std::ios::trunc) << c.content;
        const LauncherResult result = RunLauncher(m_work.Path(), Options());

        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.unexpectedWindows.empty()) << "asked for files that are up to date";
        EXPECT_EQ(result.stderrText.rfind("Ignoring the damaged file list", 0), 0u) << result.stderrText;
        EXPECT_EQ(Lines(result.stderrText), 1) << result.stderrText;
        FileSummary rebuilt;
        std::string problem;
        EXPECT_EQ(FileSummary::Read(summary, rebuilt, problem), FileSummary::ReadResult::Read) << problem;
        EXPECT_NE(rebuilt.Find("data/level.dat"), nullptr);

        const LauncherResult again = RunLauncher(m_work.Path(), Options());
        EXPECT_EQ(again.exitStatus, 0);
        EXPECT_EQ(again.stderrText, "");
    }
    EXPECT_EQ(ScriptRuns(2, 500), std::vector<std::string>{"v1"});
}

// The launcher killed at each step of an update: the next starts finish it,
// and its script runs exactly once.
TEST_F(PlayerMachineTest, KilledAtEachStep)
{
    const struct
    {
        const char* name;
        bool agree; // the Yes came before the kill
        bool ignoringApplication;
        std::function<bool(const TempDir& work)> killWhen;
        bool askedAgain; // the next start asks (it always installs)
    } cases[] = {
        {"at the question", false, false, {}, true},
        {"in the middle of the download", true, false,
         [](const TempDir& work) { return Growing(work / "update/big.dat.bz2"); }, true},
        {"waiting for the application to quit", true, true,
         [](const TempDir& work) { return FileExists(work / "update/launcher.pending"); }, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_work / "update");
        fs::remove(m_work / "scripts.log");
        PatchServer server;
        AddVersion2(server);
        server.Add("big.dat", RandomBytes(1024 * 1024, 22));
        server.Start();
        Relay line(server.Port(), 0, 1024 * 1024);
        WriteStartXml("127.0.0.1:" + std::to_string(line.Port()));

        std::atomic<int> launcher{0};
        LauncherOptions options;
        const auto kill = [&launcher] { ::kill(static_cast<pid_t>(launcher.load()), SIGKILL); };
        if (c.agree)
        {
            BoxAnswer yes = Yes();
            yes.then = [&, this] { When([&, this] { return c.killWhen(m_work); }, kill); };
            options = Options({yes});
        }
        else
            options = Options({{"Update", "", kill}});
        if (c.ignoringApplication)
            options.env.push_back("SAMPLE_APP_MODE=ignore-quit");
        options.started = [&launcher](int pid) { launcher = pid; };
        const LauncherResult killed = RunLauncher(m_work.Path(), options);
        for (std::thread& watcher : m_watchers)
            watcher.join();
        m_watchers.clear();
        EXPECT_EQ(killed.exitStatus, 128 + SIGKILL);
        EXPECT_EQ(ScriptRuns(1, 500), std::vector<std::string>{});
        EndApplication(LaunchedApp().pid);

        const LauncherResult next = RunLauncher(m_work.Path(), Options({Yes()}));
        EXPECT_EQ(next.exitStatus, 0) << next.stderrText;
        EXPECT_EQ(next.boxesAnswered.size(), c.askedAgain ? 1u : 0u);
        EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
        EXPECT_EQ(ReadFile(m_work / "update/big.dat"), RandomBytes(1024 * 1024, 22));

        const LauncherResult last = RunLauncher(m_work.Path(), Options());
        EXPECT_EQ(last.exitStatus, 0);
        EXPECT_TRUE(last.unexpectedWindows.empty()) << "asked once more after the update was installed";
        EXPECT_EQ(ScriptRuns(2, 1000), std::vector<std::string>{"v2"});
    }
}

// Two launchers started together (a double click): one updates, the other
// launches the application and leaves the data directory alone.
TEST_F(PlayerMachineTest, TwoLaunchersAtOnce)
{
    PatchServer server;
    AddVersion2(server);
    server.Add("big.dat", RandomBytes(1024 * 1024, 23));
    server.Start();
    Relay line(server.Port(), 0, 2 * 1024 * 1024);
    WriteStartXml("127.0.0.1:" + std::to_string(line.Port()));

    // Neither expects a box: the one that asks shows it as unexpected, and
    // its Return is the Yes.
    LauncherResult results[2];
    std::thread other([&] { results[1] = RunLauncher(m_work.Path(), Options()); });
    results[0] = RunLauncher(m_work.Path(), Options());
    other.join();

    const int asking = results[0].unexpectedWindows.empty() ? 1 : 0;
    const LauncherResult& updater = results[asking];
    const LauncherResult& second = results[1 - asking];
    EXPECT_EQ(updater.unexpectedWindows, std::vector<std::string>{"Update"});
    EXPECT_EQ(updater.exitStatus, 0);
    EXPECT_TRUE(second.unexpectedWindows.empty());
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.stderrText.rfind("Not updating: another launcher is updating", 0), 0u) << second.stderrText;
    EXPECT_EQ(Lines(second.stderrText), 1);
    EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
    EXPECT_EQ(ReadFile(m_work / "update/big.dat"), RandomBytes(1024 * 1024, 23));

    // One after the other: nothing new.
    const LauncherResult again = RunLauncher(m_work.Path(), Options());
    EXPECT_TRUE(again.unexpectedWindows.empty());
    EXPECT_EQ(again.stderrText, "");
    EXPECT_EQ(ScriptRuns(2, 1000), std::vector<std::string>{"v2"});
}

// The script never runs while the application still does: the launcher
// waits for it; when it does not end, the update is kept for the next start.
TEST_F(PlayerMachineTest, ApplicationThatWillNotQuit)
{
    PatchServer server;
    AddVersion2(server);
    server.Start();
    WriteStartXml(server.Address());

    // It ends while the launcher waits: the script runs then.
    {
        LauncherOptions options = Options({Yes()});
        options.env.push_back("SAMPLE_APP_MODE=ignore-quit");
        options.answers[0].then = [this] {
            When([] { return !FirstWindow("^Update\\.\\.\\.$").empty(); },
                 [this] {
                     std::this_thread::sleep_for(std::chrono::seconds(1));
                     EXPECT_EQ(ScriptRuns(1, 0), std::vector<std::string>{}) << "the script ran under the application";
                     EndApplication(LaunchedApp().pid);
                 });
        };
        const LauncherResult result = RunLauncher(m_work.Path(), options);
        m_watchers.back().join();
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_NE(result.stderrText.find("to quit: it did not end within the wait"), std::string::npos)
            << result.stderrText;
        EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
    }

    // It never ends: the player is told, and the next start installs.
    PatchServer v3;
    v3.Add("up.bat", VersionScript("v3"));
    v3.Add("readme.txt", "three\n");
    v3.Start();
    WriteStartXml(v3.Address());
    LauncherOptions options = Options({Yes(), {"Update", "Return"}});
    options.env.push_back("SAMPLE_APP_MODE=ignore-quit");
    options.timeoutMs = 90000;
    const LauncherResult result = RunLauncher(m_work.Path(), options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
    EXPECT_NE(result.stderrText.find("Update not installed yet: the application"), std::string::npos)
        << result.stderrText;
    const long stubborn = LaunchedApp().pid;
    EXPECT_TRUE(ProcessAlive(stubborn)) << "the application was ended by force";
    EXPECT_EQ(ScriptRuns(2, 1000), std::vector<std::string>{"v2"});
    EndApplication(stubborn);

    const LauncherResult next = RunLauncher(m_work.Path(), Options({Yes()}));
    EXPECT_EQ(next.exitStatus, 0) << next.stderrText;
    EXPECT_EQ(next.boxesAnswered, std::vector<std::string>{"Update"});
    EXPECT_EQ(ScriptRuns(2), (std::vector<std::string>{"v2", "v3"}));
}

// An update kept because the application would not quit, then withdrawn by
// the publisher (version 1 published again): the next start drops it, its
// script never runs, and the files become version 1 again.
TEST_F(PlayerMachineTest, KeptUpdateWithdrawn)
{
    {
        PatchServer v2;
        AddVersion2(v2);
        v2.Start();
        WriteStartXml(v2.Address());
        LauncherOptions options = Options({Yes(), {"Update", "Return"}});
        options.env.push_back("SAMPLE_APP_MODE=ignore-quit");
        options.timeoutMs = 90000;
        const LauncherResult kept = RunLauncher(m_work.Path(), options);
        ASSERT_EQ(kept.exitStatus, 0) << kept.stderrText;
        ASSERT_EQ(ReadFile(m_work / "update/readme.txt"), "two\n");
        EndApplication(LaunchedApp().pid);
    }
    PatchServer v1;
    v1.Add("up.bat", VersionScript("v1"));
    v1.Add("readme.txt", "one\n");
    v1.Start();
    WriteStartXml(v1.Address());

    const LauncherResult next = RunLauncher(m_work.Path(), Options({Yes()}));
    EXPECT_EQ(next.exitStatus, 0) << next.stderrText;
    EXPECT_EQ(next.boxesAnswered, std::vector<std::string>{"Update"});
    EXPECT_NE(next.stderrText.find("the patch server no longer publishes it"), std::string::npos) << next.stderrText;
    EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v1"});
    EXPECT_EQ(ReadFile(m_work / "update/readme.txt"), "one\n");
    EXPECT_EQ(ScriptRuns(2, 1000), std::vector<std::string>{"v1"}) << "the withdrawn script ran";
}

// The server sends, for a listed file, other content than its list says: the
// run fails naming the file, nothing is recorded as current, and once the
// server sends the right content the next start fetches it.
TEST_F(PlayerMachineTest, SwappedFiles)
{
    const struct
    {
        const char* file;
        const char* swapped;
    } cases[] = {{"data/level.dat", "level from somewhere else\n"},
                 {"up.bat", "#!/bin/sh\necho swapped >> scripts.log\n"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        fs::remove_all(m_work / "update");
        fs::remove(m_work / "scripts.log");
        PatchServer server;
        // Content that does not compress: whatever is swapped in fits in its
        // compressed size.
        const std::string noise = RandomBytes(2000, 24);
        server.Add("up.bat", VersionScript("v2") + "# " + FileSummary::Hex(Ice::ByteSeq(noise.begin(), noise.end())) +
                                 "\n");
        server.Add("data/level.dat", RandomBytes(64 * 1024, 25));
        server.Start();
        const std::string published = server.Directory() + "/" + c.file + ".bz2";
        const std::string original = ReadFile(published);
        TempDir other;
        other.Write(c.file, c.swapped);
        ASSERT_EQ(std::system(("icepatch2calc '" + other.Path() + "' >/dev/null 2>&1").c_str()), 0);
        std::string swapped = ReadFile(other / (std::string(c.file) + ".bz2"));
        ASSERT_LT(swapped.size(), original.size());
        swapped.resize(original.size(), '\0'); // the library reads the listed size, and unpacks one stream
        std::ofstream(published, std::ios::binary | std::ios::trunc) << swapped;

        WriteStartXml(server.Address());
        const LauncherResult result = RunLauncher(m_work.Path(), Options({Yes(), {"Update", "Return"}}));
        EXPECT_EQ(result.exitStatus, kFailedUpdate);
        EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
        EXPECT_NE(result.stderrText.find(std::string("the downloaded file `") + c.file +
                                         "' is not the one the patch server published"),
                  std::string::npos)
            << result.stderrText;
        EXPECT_EQ(ScriptRuns(1, 1000), std::vector<std::string>{});

        std::ofstream(published, std::ios::binary | std::ios::trunc) << original;
        const LauncherResult next = RunLauncher(m_work.Path(), Options({Yes()}));
        EXPECT_EQ(next.exitStatus, 0) << next.stderrText;
        EXPECT_EQ(next.boxesAnswered, std::vector<std::string>{"Update"});
        EXPECT_EQ(ReadFile(m_work / "update/data/level.dat"), RandomBytes(64 * 1024, 25));
        EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
    }
}

// A data directory that cannot be written, or a folder where a published
// file goes: it would stop every start's update, so the player is told at
// once, and the application runs on.
TEST_F(PlayerMachineTest, DataDirectoryInTheWay)
{
    const struct
    {
        const char* name;
        std::function<void(const TempDir& work)> spoil;
        const char* told; // part of the box's reason, on stderr in English
        bool needsOrdinaryUser;
    } cases[] = {
        {"a file named like it", [](const TempDir& work) { work.Write("update", "not a folder\n"); },
         "cannot create the data directory", false},
        {"read-only",
         [](const TempDir& work) {
             fs::create_directories(work / "update");
             chmod((work / "update").c_str(), 0555);
         },
         "IcePatch2", true},
        {"a folder where a file goes",
         [](const TempDir& work) { fs::create_directories(work / "update/readme.txt/inside"); },
         "`readme.txt' in the data directory is in the way", false},
    };
    PatchServer server;
    AddVersion2(server);
    server.Start();
    WriteStartXml(server.Address());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsOrdinaryUser && geteuid() == 0)
            continue; // root writes anyway
        c.spoil(m_work);
        const LauncherResult result = RunLauncher(m_work.Path(), Options({{"Update", "Return"}}));

        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"Update"});
        EXPECT_TRUE(result.unexpectedWindows.empty());
        EXPECT_NE(result.stderrText.find(c.told), std::string::npos) << result.stderrText;
        EXPECT_EQ(Lines(result.stderrText), 1) << result.stderrText;
        EXPECT_TRUE(ProcessAlive(LaunchedApp().pid));
        EndApplication(LaunchedApp().pid);
        chmod((m_work / "update").c_str(), 0755);
        fs::remove_all(m_work / "update");
    }
}
} // namespace

namespace
{
// The application behind a wrapper that does not exec it (a shell script, a
// .cmd on Windows): the quit request ends the wrapper, the game it started
// runs on. The script must not replace the game's files under it: the
// update is kept for the next start and the player told, as for an
// application that will not quit. A wrapper that execs passes on the
// request and the update installs.
TEST_F(PlayerMachineTest, ApplicationBehindAWrapper)
{
    const struct
    {
        const char* name;
        const char* wrapper;
        bool installs;
    } cases[] = {
        {"the game runs on", "#!/bin/sh\n\"$0.app\" &\nwait\n", false},
        {"the wrapper execs the game", "#!/bin/sh\nexec \"$0.app\"\n", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_work / "update");
        fs::remove(m_work / "scripts.log");
        PatchServer server;
        AddVersion2(server);
        server.Start();
        m_work.Write("game", c.wrapper);
        fs::permissions(m_work / "game", fs::perms::owner_all);
        fs::copy_file(SAMPLE_APP_BINARY, m_work / "game.app", fs::copy_options::overwrite_existing);
        m_work.Write("start.xml", "<start>\n  <server>" + server.Address() + "</server>\n  <start_prog>" +
                                      (m_work / "game") + "</start_prog>\n</start>\n");
        LauncherOptions options = Options(c.installs ? std::vector<BoxAnswer>{Yes()}
                                                     : std::vector<BoxAnswer>{Yes(), {"Update", "Return"}});
        options.timeoutMs = 90000;
        const LauncherResult result = RunLauncher(m_work.Path(), options);

        EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
        const SampleAppRecord game = LaunchedApp();
        if (c.installs)
        {
            EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
            EXPECT_FALSE(ProcessAlive(game.pid));
            continue;
        }
        EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
        EXPECT_NE(result.stderrText.find("Update not installed yet"), std::string::npos) << result.stderrText;
        EXPECT_TRUE(ProcessAlive(game.pid)) << "the game was ended by force";
        EXPECT_EQ(ScriptRuns(1, 1000), std::vector<std::string>{}) << "the script ran under the game";
        EXPECT_TRUE(FileExists(m_work / "update/launcher.pending")) << "the update was not kept";
        if (ProcessAlive(game.pid) && ReadFile("/proc/" + std::to_string(game.pid) + "/cmdline").find("game.app") !=
                                          std::string::npos)
            kill(static_cast<pid_t>(game.pid), SIGKILL);
    }
}
} // namespace
