// The real binary, driven as a user would: its own working directory, a
// start.xml, boxes answered with key presses on the virtual display.
#include "LauncherFixture.h"
#include "support/PatchServer.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// Without a server element in start.xml there is nothing to update from, so the run must go
// straight to launching: no box, no progress window, nothing on stderr.
TEST_F(LauncherTest, LaunchesWithArguments)
{
    // WriteStartXml joins this text directly to the program's path, hence the leading space. The
    // launcher has to split it and drop the quotes: `--level 3 "two words"` arrives as three
    // arguments, not four.
    WriteStartXml("", " --level 3 \"two words\"");
    const LauncherResult result = RunLauncher(m_work.Path(), Options());

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_FALSE(result.windowSeen);
    EXPECT_EQ(result.stderrText, "");
    const SampleAppRecord app = LaunchedApp();
    EXPECT_EQ(app.args, (std::vector<std::string>{"--level", "3", "two words"}));
    EXPECT_EQ(app.cwd, m_work.Path());
    EXPECT_TRUE(ProcessAlive(app.pid)) << "the application must outlive the launcher";
}

// start.xml is written by hand because WriteStartXml can only name the sample application. A
// program that cannot be started is told in one box and still ends with status 0; kFailedStartup
// is kept for failures such as an unusable start.xml.
TEST_F(LauncherTest, MissingProgramReported)
{
    m_work.Write("start.xml", "<start><start_prog>/nonexistent/game --fast</start_prog></start>\n");
    const LauncherResult result = RunLauncher(m_work.Path(), Options({{"", "Return"}}));

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.boxesAnswered.size(), 1u);
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.stderrText, "");
}

TEST_F(LauncherTest, NoReadableStartXml)
{
    const struct
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. An ASSERT inside
        // one returns from that lambda only, so the case itself would carry on.
        void (*arrange)(const TempDir& work);
        const char* why; // on stderr
    } cases[] = {
        {"missing", [](const TempDir&) {}, "it does not exist"},
        {"a directory", [](const TempDir& work) { fs::create_directory(work / "start.xml"); }, "it is a folder"},
        {"a pipe", [](const TempDir& work) { ASSERT_EQ(mkfifo((work / "start.xml").c_str(), 0644), 0); },
         "it is not a regular file"},
        {"too large",
         [](const TempDir& work) {
             // 2 << 20 is 2,097,152 spaces, twice the 1 MiB limit. The XML around them is well
             // formed, so size is the only ground for refusing it.
             work.Write("start.xml", "<start><start_prog>true</start_prog>" + std::string(2 << 20, ' ') + "</start>");
         },
         "it is larger than 1 MiB"},
    };
    for (const auto& c : cases)
    {
        // Each case needs a fresh directory: the folder or pipe left by one case would stand where
        // the next puts its start.xml.
        TempDir work;
        c.arrange(work);
        LauncherOptions options = Options({{"", "Return"}});
        const LauncherResult result = RunLauncher(work.Path(), options);

        EXPECT_EQ(result.boxesAnswered.size(), 1u) << c.name;
        EXPECT_EQ(result.exitStatus, kFailedStartup) << c.name;
        EXPECT_EQ(result.stderrText, std::string("Cannot start: start.xml cannot be used: ") + c.why + ".\n");
    }
}

// The server does offer a new file, so only the unusable Ice option can keep the update from
// happening. The status reports the failure, yet the application must be launched all the same.
TEST_F(LauncherTest, FailedCommunicator)
{
    PatchServer server;
    server.Add("readme.txt", "v2\n");
    server.Start();
    WriteStartXml(server.Address());
    LauncherOptions options = Options();
    options.args = {"--Ice.Config=/nonexistent/launcher.cfg"};
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    EXPECT_EQ(result.exitStatus, kFailedStartup);
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_FALSE(result.windowSeen);
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    // What follows the prefix is checked loosely: it must name the configuration file and stay on
    // one line.
    EXPECT_EQ(result.stderrText.rfind("Cannot start the update: the Ice options cannot be used: ", 0), 0u)
        << result.stderrText;
    EXPECT_NE(result.stderrText.find("/nonexistent/launcher.cfg"), std::string::npos) << result.stderrText;
    EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
    EXPECT_TRUE(ProcessAlive(LaunchedApp().pid));
    EXPECT_FALSE(FileExists(m_work / "update/readme.txt"));
}

TEST_F(LauncherTest, NothingNewerShowsNoWindow)
{
    PatchServer server;
    server.Add("readme.txt", "same\n");
    server.Start();
    // The local copy is placed without a summary beside it, so the run has to recognise it as
    // current from its content.
    m_work.Write("update/readme.txt", "same\n");
    WriteStartXml(server.Address());
    const LauncherResult result = RunLauncher(m_work.Path(), Options());

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(result.windowSeen);
    EXPECT_TRUE(result.unexpectedWindows.empty());
    EXPECT_TRUE(ProcessAlive(LaunchedApp().pid));
}

TEST_F(LauncherTest, DecliningKeepsApplication)
{
    PatchServer server;
    server.Add("readme.txt", "v2\n");
    server.Add("up.bat", kRecordingScript);
    server.Start();
    WriteStartXml(server.Address());
    const LauncherResult result = RunLauncher(m_work.Path(), Options({No()}));

    EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"Update"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(result.windowSeen);
    const SampleAppRecord app = LaunchedApp();
    EXPECT_TRUE(ProcessAlive(app.pid));
    EXPECT_FALSE(FileExists(m_work / "update/readme.txt"));
    // That a script did not run can only be shown by waiting, so a passing run spends this whole
    // time: 1000 ms, or 20 polls of 50 ms, in place of the default 10 seconds.
    EXPECT_EQ(ScriptOutput(1000), "");
}

TEST_F(LauncherTest, AgreeingDownloadsAndHandsOver)
{
    PatchServer server;
    server.Add("readme.txt", "v2\n");
    // Random bytes hardly compress, so about 2 MiB really crosses the connection and the progress
    // window stays up long enough to be seen.
    server.Add("data/level.dat", RandomBytes(2 * 1024 * 1024, 2));
    server.Add("up.bat", kRecordingScript);
    server.Start();
    WriteStartXml(server.Address());
    LauncherOptions options = Options({Yes()});
    options.args = {"--IcePatch2Client.ChunkSize=4"}; // small requests: a download long enough to watch
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"Update"});
    EXPECT_TRUE(result.windowSeen);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.stderrText, "");
    SampleAppRecord app;
    // Loaded directly instead of through LaunchedApp(), whose EXPECT would let the test go on with
    // an empty record.
    ASSERT_TRUE(app.Load(m_work / "app.record"));
    EXPECT_EQ(app.ended, "quit") << "the application was not asked to quit";
    EXPECT_EQ(ReadFile(m_work / "update/readme.txt"), "v2\n");
    EXPECT_EQ(fs::file_size(m_work / "update/data/level.dat"), 2u * 1024 * 1024);
    // The script must run in the working directory, not in update/, and only after the progress
    // window has gone. It prints the path with links resolved, so m_work.Path() has to be in that
    // form too.
    EXPECT_EQ(ScriptOutput(), "cwd=" + m_work.Path() + "\nwindow=hidden\n");
}

TEST_F(LauncherTest, CommandLineSettings)
{
    PatchServer server;
    server.Add("readme.txt", "v2\n");
    server.Start();
    // start.xml names a dead address; the command line knows better.
    WriteStartXml("127.0.0.1:" + std::to_string(PatchServer::FreePort()));
    LauncherOptions options = Options({Yes()});
    // Both options must win over what the launcher would use otherwise: the endpoint over the
    // server in start.xml, and the directory over update/, which must not even be created.
    options.args = {"--IcePatch2.Endpoints=tcp -h 127.0.0.1 -p " + std::to_string(server.Port()),
                    "--IcePatch2.Directory=data"};
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(ReadFile(m_work / "data/readme.txt"), "v2\n");
    EXPECT_FALSE(FileExists(m_work / "update"));
}
} // namespace

namespace
{
// Texts come from the Chinese catalog, found beside the binary in the build
// tree, when the system language is Simplified Chinese.
TEST_F(LauncherTest, ChineseTexts)
{
    // The installed layout must find its catalog the same way.
    TempDir prefix;
    // An ASSERT, since the second case runs the binary installed here. The single quotes keep
    // paths with spaces whole in the shell.
    ASSERT_EQ(std::system(("cmake --install '" + std::string(BUILD_DIR) + "' --prefix '" + prefix.Path() +
                           "' >/dev/null")
                              .c_str()),
              0);
    ASSERT_TRUE(FileExists(prefix / "share/locale/zh_CN/LC_MESSAGES/language_cn.mo"));

    PatchServer server;
    server.Add("readme.txt", "v2\n");
    server.Add("data/level.dat", RandomBytes(2 * 1024 * 1024, 1));
    server.Start();
    WriteStartXml(server.Address());

    const struct
    {
        const char* name;
        std::string binary;
    } cases[] = {{"build tree", LAUNCHER_BINARY}, {"installed", prefix / "bin/launcher"}};
    for (const auto& c : cases)
    {
        // Both cases share m_work. With the first case's files still there, the second would find
        // nothing newer and never ask.
        fs::remove_all(m_work / "update");
        LauncherOptions options = Options({{"更新", "Return"}});
        options.binary = c.binary;
        options.args = {"--IcePatch2Client.ChunkSize=4"}; // small requests: a download long enough to watch
        // This replaces the whole environment list from Options(), which sets LANG=C.UTF-8, so the
        // record's path has to be given again. LC_ALL and LANGUAGE are set as well because gettext
        // ranks them above LANG, and inherited values could choose another language.
        options.env = {"SAMPLE_APP_RECORD=" + (m_work / "app.record"), "LANG=zh_CN.UTF-8", "LC_ALL=", "LANGUAGE="};
        options.progressTitle = "更新...";
        options.screenshot = std::string(BUILD_DIR) + "/zh_CN-question.png";
        const LauncherResult result = RunLauncher(m_work.Path(), options);

        EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"更新"}) << c.name;
        EXPECT_TRUE(result.windowSeen) << c.name << ": no window titled 更新...";
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        EXPECT_EQ(ReadFile(m_work / "update/readme.txt"), "v2\n") << c.name;
    }
}
} // namespace
