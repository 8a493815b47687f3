// The real launcher killed while it builds a file from its delta: while the
// delta crosses the line, and once the new file has taken the old one's
// place but the rest of the update has not arrived. The next start asks
// again and installs the release; its script runs once.
#include "LauncherFixture.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace
{
const std::size_t kPackSize = 2 * 1024 * 1024;

std::map<std::string, std::string> Version(int version)
{
    std::string pack = RandomBytes(kPackSize, 1);
    if (version >= 2)
        pack.replace(kPackSize / 2, 32 * 1024, RandomBytes(32 * 1024, 2));
    return {{"up.bat", "#!/bin/sh\necho v" + std::to_string(version) + " >> scripts.log\n"},
            {"readme.txt", "version " + std::to_string(version) + "\n"},
            {"data/pack.dat", pack},
            // Fetched whole after the pack is built: the line is still busy.
            {"zz/other.dat", RandomBytes(256 * 1024, 10 + static_cast<unsigned>(version))}};
}

ino_t Inode(const std::string& path)
{
    struct stat status{};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class DeltaKillTest : public LauncherTest
{
};

TEST_F(DeltaKillTest, KilledWhileAFileIsBuiltFromItsDelta)
{
    const struct
    {
        const char* name;
        // Given the relay's bytes at the Yes and the pack's inode before.
        std::function<bool(const Relay& line, long long atYes, ino_t pack, const std::string& dataDir)> killWhen;
    } cases[] = {
        {"while the delta crosses the line",
         [](const Relay& line, long long atYes, ino_t, const std::string&) {
             return line.BytesToClient() > atYes + 8 * 1024;
         }},
        {"once the new file is in place, before the rest arrived",
         [](const Relay&, long long, ino_t pack, const std::string& dataDir) {
             return Inode(dataDir + "/data/pack.dat") != pack;
         }},
    };
    PatchServer first;
    for (const auto& [path, content] : Version(1))
        first.Add(path, content);
    first.Start();
    PatchServer second;
    for (const auto& [path, content] : Version(2))
        second.Add(path, content);
    const std::string deltas = std::string(LAUNCHER_SIGN_BINARY) + " delta --min-size 65536 " + first.Directory() +
                               " " + second.Directory() + " > /dev/null";
    ASSERT_EQ(std::system(deltas.c_str()), 0);
    second.Start();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_work / "update");
        fs::remove(m_work / "scripts.log");
        WriteStartXml(first.Address());
        const LauncherResult installed = RunLauncher(m_work.Path(), Options({Yes()}));
        ASSERT_EQ(installed.exitStatus, 0) << installed.stderrText;
        ASSERT_EQ(ScriptRuns(1), std::vector<std::string>{"v1"});

        // 64 KiB/s: the delta takes half a second, the other file four.
        Relay line(second.Port(), 0, 64 * 1024);
        WriteStartXml("127.0.0.1:" + std::to_string(line.Port()));
        std::atomic<int> launcher{0};
        std::thread watcher;
        BoxAnswer yes = Yes();
        yes.then = [&, this] {
            const long long atYes = line.BytesToClient();
            const ino_t pack = Inode(m_work / "update/data/pack.dat");
            watcher = std::thread([&, atYes, pack, this] {
                for (int i = 0; i < 12000; ++i)
                {
                    if (c.killWhen(line, atYes, pack, m_work / "update"))
                    {
                        kill(static_cast<pid_t>(launcher.load()), SIGKILL);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        };
        LauncherOptions options = Options({yes});
        options.started = [&launcher](int pid) { launcher = pid; };
        const LauncherResult killed = RunLauncher(m_work.Path(), options);
        if (watcher.joinable())
            watcher.join();
        EXPECT_EQ(killed.exitStatus, 128 + SIGKILL) << killed.stderrText;
        const std::string pack = ReadFile(m_work / "update/data/pack.dat");
        EXPECT_TRUE(pack == Version(1).at("data/pack.dat") || pack == Version(2).at("data/pack.dat"))
            << "the kill left a pack of no version";
        line.Stop();

        WriteStartXml(second.Address());
        const LauncherResult next = RunLauncher(m_work.Path(), Options({Yes()}));
        EXPECT_EQ(next.exitStatus, 0) << next.stderrText;
        EXPECT_EQ(next.boxesAnswered, std::vector<std::string>{"Update"});
        EXPECT_EQ(ScriptRuns(2), (std::vector<std::string>{"v1", "v2"}));
        for (const auto& [path, content] : Version(2))
            EXPECT_TRUE(ReadFile(m_work / ("update/" + path)) == content) << path;
        EXPECT_FALSE(FileExists(m_work / "update/data/pack.dat.bz2"));
        EXPECT_FALSE(fs::exists(m_work / "update/launcher-deltas"));

        const LauncherResult last = RunLauncher(m_work.Path(), Options());
        EXPECT_EQ(last.exitStatus, 0);
        EXPECT_TRUE(last.unexpectedWindows.empty()) << "asked once more after the update was installed";
        EXPECT_EQ(ScriptRuns(3, 1000), (std::vector<std::string>{"v1", "v2"})) << "the script ran twice";
    }
}

} // namespace
