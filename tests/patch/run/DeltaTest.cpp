// A small change to a big file: the player whose copy is the delta's base
// fetches the delta, not the file; whatever is wrong with the delta (the
// player's copy changed, the delta damaged, missing, or building another
// file), the file comes whole and the data directory ends as the release
// published. Each row: what is done to the second release or the player's
// copy, and whether the delta builds the file.
#include "PatchRunFixture.h"
#include "patch/datadir/PendingInstall.h"
#include "patch/filelist/DeltaFiles.h"
#include "patch/filelist/FileSummary.h"
#include "support/PatchServer.h"
#include "support/PublisherKey.h"
#include "support/Relay.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace
{
using Outcome = PatchRun::Outcome;

const std::size_t kPackSize = 2 * 1024 * 1024;

std::string Pack(int version)
{
    // Version 2 changes 32 KB in the middle of version 1's; version 3 64 KB
    // further on.
    std::string pack = RandomBytes(kPackSize, 1);
    if (version >= 2)
        pack.replace(kPackSize / 2, 32 * 1024, RandomBytes(32 * 1024, 2));
    if (version >= 3)
        pack.replace(kPackSize / 2 + 256 * 1024, 64 * 1024, RandomBytes(64 * 1024, 3));
    return pack;
}

std::map<std::string, std::string> Version(int version)
{
    return {{"readme.txt", "version " + std::to_string(version) + "\n"}, {"data/pack.dat", Pack(version)}};
}

void Publish(PatchServer& server, const std::map<std::string, std::string>& files)
{
    for (const auto& [path, content] : files)
        server.Add(path, content);
}

// launcher-sign delta from `oldDir` into the folder `server` publishes.
void AddDeltas(const std::string& oldDir, const PatchServer& server)
{
    const std::string command = std::string(LAUNCHER_SIGN_BINARY) + " delta --min-size 65536 " + oldDir + " " +
                                server.Directory() + " > /dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("launcher-sign delta failed");
}

// The one delta in a published folder.
std::string DeltaIn(const std::string& dir)
{
    for (const std::string& name : ListDirectory(dir + "/" + DeltaFiles::kFolder))
        if (name.find('.') == std::string::npos)
            return std::string(DeltaFiles::kFolder) + "/" + name;
    return std::string();
}

std::string ViaLine(const Relay& line)
{
    return "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(line.Port());
}

class DeltaTest : public PatchRunFixture
{
protected:
    // Version 1, installed as a player does; its folder stays as the base of
    // the deltas.
    void SetUp() override
    {
        Publish(m_first, Version(1));
        m_first.Start();
        m_progress.agree = true;
        ASSERT_EQ(Run(m_first.Proxy()).outcome, Outcome::Completed);
        m_first.Kill();
        m_firstSummary = ReadFile(FileSummary::PathIn(DataDir()));
        m_progress = RecordingProgress();
    }

    void ExpectVersion(int version, const std::string& when)
    {
        for (const auto& [path, content] : Version(version))
            EXPECT_TRUE(ReadFile(DataDir() + "/" + path) == content) << path << " " << when;
        EXPECT_FALSE(FileExists(DataDir() + "/data/pack.dat.bz2")) << when;
        EXPECT_FALSE(fs::exists(DataDir() + "/" + DeltaFiles::kFolder)) << "the deltas are no files of the player's";
    }

    // A thorough run checksums every local file: nothing to fetch means the
    // summary and the disk both hold the server's version.
    void ExpectNothingToFetch(const std::string& proxy)
    {
        m_progress = RecordingProgress();
        EXPECT_EQ(Run(proxy, {{"IcePatch2Client.Thorough", "1"}}).outcome, Outcome::NothingNew);
        EXPECT_EQ(m_progress.questions, 0);
    }

    // Version 1 in place again, as the first run left it.
    void BackToFirst()
    {
        for (const auto& [path, content] : Version(1))
            m_work.Write("update/" + path, content);
        m_work.Write("update/IcePatch2.sum", m_firstSummary);
        PendingInstall(DataDir()).Drop();
        fs::remove(DataDir() + "/launcher.release");
        fs::remove(DataDir() + "/release.manifest");
    }

    // Version 2 with its delta from version 1 into `second`'s folder, not
    // served yet; `otherResult`: the delta replaced by one to version 3,
    // under the name of the delta to version 2. Returns the delta's path.
    std::string PublishSecond(PatchServer& second, bool otherResult) const
    {
        Publish(second, Version(2));
        AddDeltas(m_first.Directory(), second);
        const std::string delta = DeltaIn(second.Directory());
        if (otherResult && !delta.empty())
        {
            PatchServer third;
            Publish(third, Version(3));
            AddDeltas(m_first.Directory(), third);
            fs::copy_file(third.Directory() + "/" + DeltaIn(third.Directory()), second.Directory() + "/" + delta,
                          fs::copy_options::overwrite_existing);
            // Listed and compressed again when the folder is served or signed.
            fs::remove(second.Directory() + "/" + delta + ".bz2");
        }
        return delta;
    }

    // Every name in the data directory, with its content.
    std::map<std::string, std::string> Snapshot() const
    {
        std::map<std::string, std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(DataDir()))
            names[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "(folder)";
        return names;
    }

    PatchServer m_first;
    std::string m_firstSummary;
};

enum class Meddle
{
    None,
    LocalCopyChanged, // the player's copy, after it was installed
    Damaged,          // the delta's compressed copy on the server
    Missing,          // the delta's compressed copy gone from the server
    OtherResult       // a delta to another version, under the name of this one's
};

struct DeltaCase
{
    const char* name;
    Meddle meddle;
    bool built;      // the delta builds the file
    const char* why; // on stderr when it does not
};

TEST_F(DeltaTest, TheChangeOrTheWholeFile)
{
    const DeltaCase cases[] = {
        {"the delta applies", Meddle::None, true, ""},
        {"the player's copy changed since it was installed", Meddle::LocalCopyChanged, false, "cannot build it"},
        {"the delta damaged on the server", Meddle::Damaged, false, "cannot build it"},
        {"the delta missing on the server", Meddle::Missing, false, "cannot send its delta"},
        {"a delta that builds another file", Meddle::OtherResult, false, "not the one the patch server published"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BackToFirst();

        PatchServer second;
        const std::string delta = PublishSecond(second, c.meddle == Meddle::OtherResult);
        ASSERT_FALSE(delta.empty());
        second.Start();
        const std::string copy = second.Directory() + "/" + delta + ".bz2";
        if (c.meddle == Meddle::Damaged)
        {
            std::fstream bytes(copy, std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekp(static_cast<std::streamoff>(fs::file_size(copy) / 2));
            bytes.put('\x00').put('\xff').put('\x00');
        }
        if (c.meddle == Meddle::Missing)
            fs::remove(copy);
        if (c.meddle == Meddle::LocalCopyChanged)
        {
            std::fstream pack(DataDir() + "/data/pack.dat", std::ios::in | std::ios::out | std::ios::binary);
            pack.seekp(100);
            pack.put('\x55');
        }

        Relay line(second.Port(), 0, 0);
        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(ViaLine(line));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.outcome, Outcome::Completed) << result.detail << " / " << err;
        EXPECT_EQ(m_progress.questions, 1);
        ExpectVersion(2, "after the run");
        // What crossed the line: the delta and the lists, or the whole pack.
        const long long received = line.BytesToClient();
        if (c.built)
        {
            EXPECT_LT(received, 200 * 1024) << "more than the change crossed the line";
            EXPECT_EQ(err, "");
        }
        else
        {
            EXPECT_GT(received, static_cast<long long>(kPackSize)) << "the file did not come whole";
            EXPECT_NE(err.find("Fetching `data/pack.dat' whole"), std::string::npos) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        }
        // The window counted what crossed, all of it.
        EXPECT_EQ(m_progress.lastUpdated, m_progress.lastTotal);
        EXPECT_LE(m_progress.lastUpdated, received);
        line.Stop();
        ExpectNothingToFetch(second.Proxy());
    }
}

// Signed: the delta is a file of the release like any other, its SHA-256 and
// size signed; the file it builds must still be the one the list and the
// manifest hold.
TEST_F(DeltaTest, SignedDeltas)
{
    const PublisherKey key;
    const struct
    {
        const char* name;
        bool otherResult; // the publisher signed a delta that builds another file
    } cases[] = {{"a signed delta applies", false}, {"a signed delta builds another file than the manifest's", true}};
    std::uint64_t release = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BackToFirst();
        PatchServer second;
        ASSERT_FALSE(PublishSecond(second, c.otherResult).empty());
        key.Sign(second.Directory(), ++release);
        second.Start();
        Relay line(second.Port(), 0, 0);
        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result =
            Run(ViaLine(line), {{PatchSettings::kPublicKeysProperty, key.Public()},
                                {PatchSettings::kPublicKeyElementsProperty, "1"}});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.outcome, Outcome::Completed) << result.detail << " / " << err;
        ExpectVersion(2, "after the run");
        if (c.otherResult)
        {
            EXPECT_GT(line.BytesToClient(), static_cast<long long>(kPackSize));
            EXPECT_NE(err.find("not the one the patch server published"), std::string::npos) << err;
        }
        else
        {
            EXPECT_LT(line.BytesToClient(), 200 * 1024);
            EXPECT_EQ(err, "");
        }
    }
}

// What the user says at the delta's question, or does while it downloads:
// No leaves the data directory as it was, byte for byte; a stop leaves the
// old file whole, and the next start builds the new one.
TEST_F(DeltaTest, NoAndStop)
{
    PatchServer second;
    Publish(second, Version(2));
    AddDeltas(m_first.Directory(), second);
    second.Start();

    const std::map<std::string, std::string> before = Snapshot();
    m_progress = RecordingProgress();
    m_progress.agree = false;
    EXPECT_EQ(Run(second.Proxy()).outcome, Outcome::Declined);
    EXPECT_EQ(m_progress.questions, 1);
    EXPECT_TRUE(Snapshot() == before) << "a No changed the data directory";

    m_progress = RecordingProgress();
    m_progress.agree = true;
    m_progress.stopAfter = 1; // the delta's first piece
    EXPECT_EQ(Run(second.Proxy()).outcome, Outcome::Stopped);
    EXPECT_TRUE(ReadFile(DataDir() + "/data/pack.dat") == Pack(1)) << "a stop left the old file other than it was";
    EXPECT_FALSE(FileExists(DataDir() + "/data/pack.dat.bz2"));

    Relay line(second.Port(), 0, 0);
    m_progress = RecordingProgress();
    m_progress.agree = true;
    EXPECT_EQ(Run(ViaLine(line)).outcome, Outcome::Completed);
    ExpectVersion(2, "after the next start");
    EXPECT_LT(line.BytesToClient(), 200 * 1024) << "the next start did not build it from its delta";
}

// A new version published while the delta is on its way (through a slow
// line): the run fails, no file of two versions passes for one, and the
// next start installs the new version, from its own delta.
TEST_F(DeltaTest, NewVersionWhileTheDeltaComes)
{
    std::unique_ptr<PatchServer> second(new PatchServer);
    Publish(*second, Version(2));
    AddDeltas(m_first.Directory(), *second);
    second->Start();
    const int port = second->Port();
    PatchServer third;
    Publish(third, Version(3));
    AddDeltas(m_first.Directory(), third);
    third.UsePort(port);

    Relay line(port, 0, 16 * 1024);
    std::thread republish;
    m_progress = RecordingProgress();
    m_progress.agree = true;
    m_progress.whileAsked = [&] {
        republish = std::thread([&] {
            // Once some of the delta crossed, and before all of it has.
            const long long start = line.BytesToClient();
            for (int i = 0; i < 3000 && line.BytesToClient() < start + 8 * 1024; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            second->Kill();
            third.Start();
        });
    };
    testing::internal::CaptureStderr();
    const PatchRun::Result broken = Run(ViaLine(line));
    testing::internal::GetCapturedStderr();
    if (republish.joinable())
        republish.join();
    EXPECT_EQ(broken.outcome, Outcome::Failed);
    EXPECT_TRUE(ReadFile(DataDir() + "/data/pack.dat") == Pack(1) || ReadFile(DataDir() + "/data/pack.dat") == Pack(2))
        << "the pack is of no version";
    line.Stop();

    Relay direct(port, 0, 0);
    m_progress = RecordingProgress();
    m_progress.agree = true;
    const PatchRun::Result next = Run(ViaLine(direct));
    EXPECT_EQ(next.outcome, Outcome::Completed) << next.detail;
    ExpectVersion(3, "after the next start");
    ExpectNothingToFetch(third.Proxy());
}

} // namespace
