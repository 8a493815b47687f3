// What a player can send to support, and what a publisher's script or
// shortcut may ask of the program: --help and --version answered as any
// command-line program does, without a window or a start.xml; a log every
// player has, in the player's own folder when the data directory cannot be
// written, each run's first line naming the launcher and its version.
#include "LauncherFixture.h"

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace
{
// Runs the launcher in `dir` without a display; its stdout and status.
std::pair<std::string, int> RunPlain(const std::string& dir, const std::string& argument)
{
    const std::string command =
        "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY " + LAUNCHER_BINARY + " " + argument + " 2>/dev/null";
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        const int status = pclose(pipe);
        return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }
    return {out, -1};
}

TEST_F(LauncherTest, HelpAndVersionWithoutAWindow)
{
    const struct
    {
        const char* argument;
        const char* says;
    } cases[] = {
        {"--version", "launcher " LAUNCHER_VERSION "\n"},
        {"--help", "Usage: launcher"},
        {"--IcePatch2.Thorough=1 --help", "Usage: launcher"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.argument);
        // No start.xml: nothing would be launched anyway.
        const auto [out, status] = RunPlain(m_work.Path(), c.argument);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.rfind(c.says, 0), 0u) << out;
        EXPECT_TRUE(ListDirectory(m_work.Path()).empty()) << "something was written or launched";
    }
}

// The data directory cannot be made (a file has its name; on Windows, a
// game under Program Files for a standard user): the log goes to the
// player's own folder, and holds the run's first line and the failure.
TEST_F(LauncherTest, LogInThePlayersOwnFolder)
{
    TempDir state;
    m_work.Write("update", "not a folder\n");
    WriteStartXml("127.0.0.1:" + std::to_string(1)); // no server is needed to fail first
    LauncherOptions options = Options({{"Update", "Return"}});
    options.env.push_back("XDG_STATE_HOME=" + state.Path());
    const LauncherResult result = RunLauncher(m_work.Path(), options);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"Update"});
    const fs::path folder = fs::path(state.Path()) / "launcher";
    std::vector<std::string> installs = ListDirectory(folder.string());
    ASSERT_EQ(installs.size(), 1u) << "one folder for this install";
    EXPECT_EQ(installs[0].rfind(fs::path(m_work.Path()).filename().string() + "-", 0), 0u) << installs[0];
    const std::string log = ReadFile((folder / installs[0] / "launcher.log").string());
    EXPECT_NE(log.find("launcher " LAUNCHER_VERSION " starts"), std::string::npos) << log;
    EXPECT_NE(log.find("Update failed: cannot create the data directory"), std::string::npos) << log;
    EXPECT_NE(log.find("[launcher " LAUNCHER_VERSION ", patch server "), std::string::npos) << log;
    EXPECT_EQ(ReadFile(m_work / "update"), "not a folder\n");
}
} // namespace
