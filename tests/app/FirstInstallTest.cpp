// A first install as a player gets it: the publisher's installer ships
// update/ made by `launcher-sign seed` from the version it publishes, and the
// real launcher, started against a real icepatch2server publishing that
// version, finds nothing new: no question, no window, status 0, nothing on
// stderr, no file written (each keeps its modification time). With the
// next version published the question comes and only the changed files
// arrive. A seed into a data directory that already holds files is refused
// and changes nothing.
#include "LauncherFixture.h"
#include "patch/filelist/OwnFiles.h"
#include "support/PatchServer.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
using Files = std::map<std::string, std::string>;

// Version 1; version 2 changes the level and the script, nothing else.
const Files kVersion1 = {{"up.bat", "#!/bin/sh\necho v1 >> scripts.log\n"},
                         {"readme.txt", "version one\n"},
                         {"bin/tool", "#!/bin/sh\necho tool\n"},
                         {"data/level.dat", RandomBytes(256 * 1024, 1)}};
const Files kChangedIn2 = {{"up.bat", "#!/bin/sh\necho v2 >> scripts.log\n"},
                           {"data/level.dat", RandomBytes(256 * 1024, 2)}};
const char* const kExecutable = "bin/tool";
const char* const kEmptyFolder = "maps";

// launcher-sign run as a publisher runs it.
struct ToolRun
{
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun RunSign(const std::string& arguments)
{
    TempDir outputs;
    const std::string command = std::string(LAUNCHER_SIGN_BINARY) + " " + arguments + " >'" + (outputs / "out") +
                                "' 2>'" + (outputs / "err") + "'";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(outputs / "out"), ReadFile(outputs / "err")};
}

// A key pair made by launcher-sign keygen, in a folder of its own.
struct PublisherKey
{
    TempDir folder;
    std::string publicKey;

    PublisherKey()
    {
        const ToolRun keygen = RunSign("keygen --public '" + (folder / "public.key") + "' '" + SecretFile() + "'");
        if (keygen.status != 0)
            throw std::runtime_error("launcher-sign keygen failed: " + keygen.err);
        publicKey = ReadFile(folder / "public.key");
        publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    }
    std::string SecretFile() const { return folder / "secret.key"; }
    std::string PublicFile() const { return folder / "public.key"; }
};

// Every name below `dir`, not through links: its kind, and for a file its
// mode, modification time and content; the same text for the same folder.
// The launcher's own log, which every start adds to, is left out.
std::string Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> lines;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    {
        const std::string path = fs::relative(it->path(), dir).generic_string();
        if (path == OwnFiles::kLauncherLog)
            continue;
        const fs::file_status status = it->symlink_status();
        std::ostringstream line;
        if (fs::is_directory(status))
            line << "folder";
        else
            line << "file mode " << std::oct << static_cast<unsigned>(status.permissions()) << std::dec << " time "
                 << it->last_write_time().time_since_epoch().count() << " content "
                 << std::hash<std::string>()(ReadFile(it->path().string())) << " size " << it->file_size();
        lines[path] = line.str();
    }
    std::string text;
    for (const auto& [path, line] : lines)
        text += path + ": " + line + "\n";
    return text;
}

// Puts every file below `dir` at one time long past: a file written later
// shows, however fast the machine.
void DateBack(const std::string& dir)
{
    const fs::file_time_type past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            fs::last_write_time(entry.path(), past);
}

struct FirstInstallCase
{
    const char* name;
    bool signedRelease; // signed by a key of launcher-sign keygen; start.xml names it
    // What a player has in update/ before seed runs (none: it does not exist).
    Files before;
};

// The row's name where a failure is told.
void PrintTo(const FirstInstallCase& c, std::ostream* out)
{
    *out << c.name;
}

class FirstInstallTest : public LauncherTest, public ::testing::WithParamInterface<FirstInstallCase>
{
protected:
    std::string Data(const std::string& path = std::string()) const
    {
        return m_work / (path.empty() ? std::string("update") : "update/" + path);
    }

    void Publish(PatchServer& server, const Files& files, int release)
    {
        for (const auto& [path, content] : files)
            server.Add(path, content);
        fs::create_directories(server.Directory() + "/" + kEmptyFolder);
        fs::permissions(server.Directory() + "/" + kExecutable, fs::perms::owner_exec | fs::perms::group_exec,
                        fs::perm_options::add);
        if (GetParam().signedRelease)
        {
            const ToolRun sign = RunSign("sign --release " + std::to_string(release) + " '" + m_key.SecretFile() +
                                         "' '" + server.Directory() + "'");
            ASSERT_EQ(sign.status, 0) << sign.err;
        }
    }

    void WriteStartXml(const std::string& server)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<start>\n  <server>" + server + "</server>\n";
        if (GetParam().signedRelease)
            xml += "  <publickey>" + m_key.publicKey + "</publickey>\n";
        xml += "  <start_prog>" + std::string(SAMPLE_APP_BINARY) + "</start_prog>\n</start>\n";
        m_work.Write("start.xml", xml);
    }

    ToolRun Seed(const PatchServer& server)
    {
        const std::string key = GetParam().signedRelease ? "--public '" + m_key.PublicFile() + "' " : "";
        return RunSign("seed " + key + "'" + server.Directory() + "' '" + Data() + "'");
    }

    PublisherKey m_key;
};

TEST_P(FirstInstallTest, FirstStartDownloadsNothing)
{
    const FirstInstallCase& c = GetParam();
    PatchServer server;
    Publish(server, kVersion1, 1);
    server.Start();

    for (const auto& [path, content] : c.before)
        m_work.Write("update/" + path, content);
    const std::string before = Snapshot(Data());
    const ToolRun seed = Seed(server);
    if (!c.before.empty())
    {
        // A player's files: refused, with the path and why, and left as they were.
        EXPECT_EQ(seed.status, 1);
        EXPECT_EQ(seed.out, "");
        EXPECT_NE(seed.err.find("cannot seed `" + Data() + "': holds `"), std::string::npos) << seed.err;
        EXPECT_NE(seed.err.find("nothing was written"), std::string::npos) << seed.err;
        EXPECT_EQ(Snapshot(Data()), before);
        return;
    }
    ASSERT_EQ(seed.status, 0) << seed.err;
    EXPECT_EQ(seed.err, "");
    EXPECT_NE(seed.out.find(c.signedRelease ? "5 files and 3 folders, release 1"
                                            : "4 files and 3 folders, unsigned"),
              std::string::npos)
        << seed.out;
    DateBack(Data());
    const std::string installed = Snapshot(Data());

    // The first start: the version in place is the server's.
    WriteStartXml(server.Address());
    const LauncherResult first = RunLauncher(m_work.Path(), Options());
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.stderrText, "");
    EXPECT_TRUE(first.boxesAnswered.empty());
    EXPECT_TRUE(first.unexpectedWindows.empty()) << "asked about the version installed";
    EXPECT_FALSE(first.windowSeen) << "downloaded the version installed";
    EXPECT_TRUE(ProcessAlive(LaunchedApp().pid));
    // Nothing written, the summary and the release record included.
    EXPECT_EQ(Snapshot(Data()), installed);

    // The next version: asked, and only what changed arrives.
    server.Kill();
    server.UsePort(server.Port());
    Publish(server, kChangedIn2, 2);
    server.Start();
    const LauncherResult second = RunLauncher(m_work.Path(), Options({Yes()}));
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.stderrText, "");
    EXPECT_EQ(second.boxesAnswered, std::vector<std::string>{"Update"});
    for (const auto& [path, content] : kChangedIn2)
        EXPECT_EQ(ReadFile(Data(path)), content) << path;
    // The files the version kept were not downloaded again.
    std::istringstream lines(installed);
    const std::string after = Snapshot(Data());
    for (std::string line; std::getline(lines, line);)
    {
        const std::string path = line.substr(0, line.find(": "));
        if (line.find(": file") != std::string::npos && !kChangedIn2.count(path) && path != OwnFiles::kSummary &&
            path != OwnFiles::kReleaseRecord && path != "release.manifest")
        {
            EXPECT_NE(after.find(line + "\n"), std::string::npos) << path << " was written again:\n" << after;
        }
    }
    EXPECT_TRUE(fs::is_directory(Data(kEmptyFolder)));
    EXPECT_EQ(ScriptRuns(1), std::vector<std::string>{"v2"});
    if (c.signedRelease)
    {
        EXPECT_EQ(ReadFile(Data(OwnFiles::kReleaseRecord)).substr(0, m_key.publicKey.size() + 3),
                  m_key.publicKey + " 2 ");
    }
}

const FirstInstallCase kCases[] = {
    {"unsigned", false, {}},
    {"signed", true, {}},
    {"unsigned_over_a_players_files", false, {{"saves/slot1.sav", "the player's own\n"}}},
    {"signed_over_a_players_files", true, {{"saves/slot1.sav", "the player's own\n"}}},
};

INSTANTIATE_TEST_SUITE_P(FirstInstall, FirstInstallTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FirstInstallCase>& info) { return info.param.name; });

} // namespace
