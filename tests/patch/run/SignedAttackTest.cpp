// A server that knows the protocol but holds no publisher key (a server
// broken into, a mirror): with keys in start.xml, whatever it serves that a
// trusted key did not sign as the next release is refused before the
// question, nothing of it written. Each row: what was installed before,
// what the server serves, what happens.
#include "PatchRunFixture.h"
#include "patch/datadir/PendingInstall.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/release/ReleaseManifest.h"
#include "support/PatchServer.h"

#include <Ice/Ice.h>
#include <IcePatch2/FileServer.h>

#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using Outcome = PatchRun::Outcome;

// A key pair made by launcher-sign keygen.
struct PublisherKey
{
    TempDir folder;
    std::string publicKey;

    PublisherKey()
    {
        const std::string command = std::string(LAUNCHER_SIGN_BINARY) + " keygen " + Secret() + " > " +
                                    (folder / "public.txt");
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("launcher-sign keygen failed");
        publicKey = ReadFile(folder / "public.txt");
        publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    }
    std::string Secret() const { return folder / "secret.key"; }
};

// A release: which key signed it, its number, its level's content.
struct Release
{
    char key; // 'A' or 'B'
    std::uint64_t release;
    const char* level;
};

struct AttackCase
{
    const char* name;
    const char* keys;           // the keys start.xml names, "AB" or "A"; X: one that is not a key
    std::vector<Release> before; // installed in this order
    const char* lost;           // a file of the data directory gone since ("" for none): the
                                // record (an installer's copy), or the release's manifest
    Release served;
    Outcome outcome;            // Completed: asked and installed
    const char* cause;          // on the failure's line when refused
    int emptyElements = 0;      // <publickey/> elements besides the keys
};

class SignedAttackTest : public PatchRunFixture
{
protected:
    const PublisherKey& Key(char name) const { return name == 'A' ? m_a : m_b; }

    // Serves `release`, signed as it says; `meddle` changes the signed
    // folder before the server starts.
    std::unique_ptr<PatchServer> Serve(const Release& release,
                                       const std::function<void(PatchServer&)>& meddle = {}) const
    {
        std::unique_ptr<PatchServer> server(new PatchServer);
        server->Add("data/level.dat", release.level);
        server->Add("up.bat", std::string("#!/bin/sh\necho ") + release.level + "\n");
        const std::string sign = std::string(LAUNCHER_SIGN_BINARY) + " sign --release " +
                                 std::to_string(release.release) + " " + Key(release.key).Secret() + " " +
                                 server->Directory() + " > /dev/null";
        if (std::system(sign.c_str()) != 0)
            throw std::runtime_error("launcher-sign sign failed");
        if (meddle)
            meddle(*server);
        server->Start();
        return server;
    }

    std::map<std::string, std::string> Properties(const AttackCase& c) const
    {
        std::string keys;
        for (const char* k = c.keys; *k; ++k)
            keys += (keys.empty() ? "" : " ") + (*k == 'X' ? std::string("bm90IGEga2V5") : Key(*k).publicKey);
        return {{PatchSettings::kPublicKeysProperty, keys},
                {PatchSettings::kPublicKeyElementsProperty,
                 std::to_string(std::string(c.keys).size() + static_cast<std::size_t>(c.emptyElements))}};
    }

    PublisherKey m_a, m_b;
};

TEST_F(SignedAttackTest, OnlyTheNextSignedRelease)
{
    const AttackCase cases[] = {
        {"a release of a trusted key", "AB", {{'A', 100, "a100"}}, "", {'A', 200, "a200"}, Outcome::Completed, ""},
        {"the next key's release after a rotation", "AB", {{'A', 200, "a200"}}, "", {'B', 300, "b300"},
         Outcome::Completed, ""},
        {"the old key's release after a rotation", "AB", {{'A', 100, "a100"}, {'A', 200, "a200"}, {'B', 300, "b300"}},
         "", {'A', 200, "a200"}, Outcome::Failed, "offers release 200, older than release 300"},
        {"the old key's release, the manifest in place gone", "AB",
         {{'A', 100, "a100"}, {'A', 200, "a200"}, {'B', 300, "b300"}}, "release.manifest", {'A', 200, "a200"},
         Outcome::Failed, "offers release 200, older than release 300"},
        {"a key never installed with, lower", "AB", {{'B', 300, "b300"}}, "", {'A', 100, "a100"}, Outcome::Failed,
         "offers release 100, older than release 300"},
        {"the record lost, the release in place higher", "AB", {{'B', 400, "b400"}}, "launcher.release", {'B', 300, "b300"},
         Outcome::Failed, "offers release 300, older than release 400"},
        {"the same number signed twice", "A", {{'A', 300, "a300"}}, "", {'A', 300, "another a300"},
         Outcome::Failed, "the same number signed twice"},
        {"the same release again", "A", {{'A', 300, "a300"}}, "", {'A', 300, "a300"}, Outcome::NothingNew, ""},
        {"an empty key element beside a key", "A", {}, "", {'A', 100, "a100"}, Outcome::Failed,
         "without a key", 1},
        {"an empty key element alone", "", {}, "", {'A', 100, "a100"}, Outcome::Failed, "without a key", 1},
        {"a malformed key beside a key", "AX", {}, "", {'A', 100, "a100"}, Outcome::Failed, "is not a key"},
    };
    for (const AttackCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(DataDir());
        for (const Release& release : c.before)
        {
            const std::unique_ptr<PatchServer> earlier = Serve(release);
            m_progress = RecordingProgress();
            m_progress.agree = true;
            AttackCase trusting = c;
            trusting.emptyElements = 0;
            ASSERT_EQ(Run(earlier->Proxy(), Properties(trusting)).outcome, Outcome::Completed) << release.release;
            PendingInstall(DataDir()).Drop(); // its script ran
        }
        if (*c.lost)
        {
            ASSERT_TRUE(fs::remove(DataDir() + "/" + c.lost)) << c.lost;
        }
        const std::string levelBefore = ReadFile(DataDir() + "/data/level.dat");

        const std::unique_ptr<PatchServer> server = Serve(c.served);
        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(server->Proxy(), Properties(c));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result.outcome, c.outcome) << result.detail;
        if (c.outcome == Outcome::Completed)
        {
            EXPECT_EQ(m_progress.questions, 1);
            EXPECT_EQ(ReadFile(DataDir() + "/data/level.dat"), c.served.level);
            continue;
        }
        EXPECT_EQ(m_progress.questions, 0);
        EXPECT_EQ(ReadFile(DataDir() + "/data/level.dat"), levelBefore) << "written although refused";
        if (c.outcome == Outcome::Failed)
        {
            EXPECT_EQ(result.failure, PatchRun::Failure::NotSigned) << result.detail;
            EXPECT_NE(err.find(c.cause), std::string::npos) << err;
        }
    }
}

// Between the launcher and a real server: passes everything on, except that
// it never answers the file lists (until it is let go), or sends the release
// manifest one byte a request.
class SlowServer : public IcePatch2::FileServer
{
public:
    enum class Way
    {
        ListsNeverCome,
        ManifestByTheByte,
        ManifestNeverComes
    };

    SlowServer(const IcePatch2::FileServerPrx& real, Way way) : m_real(real), m_way(way) {}

    // Answers what it held back, so that its adapter can go.
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_letGo = true;
        }
        m_changed.notify_all();
    }

    IcePatch2::FileInfoSeq getFileInfoSeq(Ice::Int, const Ice::Current&) const override
    {
        throw IcePatch2::FileAccessException("only the large file lists");
    }
    IcePatch2::LargeFileInfoSeq getLargeFileInfoSeq(Ice::Int partition, const Ice::Current&) const override
    {
        if (m_way == Way::ListsNeverCome)
            HoldBack();
        return m_real->getLargeFileInfoSeq(partition);
    }
    IcePatch2::ByteSeqSeq getChecksumSeq(const Ice::Current&) const override { return m_real->getChecksumSeq(); }
    Ice::ByteSeq getChecksum(const Ice::Current&) const override { return m_real->getChecksum(); }
    void getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb, const std::string& path,
                                 Ice::Int, Ice::Int, const Ice::Current&) const override
    {
        cb->ice_exception(IcePatch2::FileAccessException("only the large file data for " + path));
    }
    void getLargeFileCompressed_async(const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb,
                                      const std::string& path, Ice::Long pos, Ice::Int num,
                                      const Ice::Current&) const override
    {
        try
        {
            const bool manifest = path == ReleaseManifest::kFileName;
            if (manifest && m_way == Way::ManifestNeverComes)
                HoldBack();
            Ice::ByteSeq bytes = m_real->getLargeFileCompressed(path, pos, num);
            if (manifest && m_way == Way::ManifestByTheByte && bytes.size() > 1)
                bytes.resize(1);
            cb->ice_response(std::make_pair(bytes.data(), bytes.data() + bytes.size()));
        }
        catch (const Ice::Exception& ex)
        {
            cb->ice_exception(ex);
        }
    }

private:
    void HoldBack() const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_letGo; });
    }

    const IcePatch2::FileServerPrx m_real;
    const Way m_way;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_letGo = false;
};

// A server that trickles (answers within each request's time, but never
// all of it) ends the run before the question, within the time the run has
// for it, with nothing written.
TEST_F(SignedAttackTest, TricklingServerGivenUp)
{
    const struct
    {
        const char* name;
        SlowServer::Way way;
        PatchRun::Failure failure;
        const char* detail;
    } cases[] = {
        {"the lists never come", SlowServer::Way::ListsNeverCome, PatchRun::Failure::NoAnswer, "took more than 2 s"},
        {"the manifest a byte a request", SlowServer::Way::ManifestByTheByte, PatchRun::Failure::NotSigned,
         "shorter than asked"},
        {"the manifest never comes", SlowServer::Way::ManifestNeverComes, PatchRun::Failure::NoAnswer,
         "took more than 2 s"},
    };
    const std::unique_ptr<PatchServer> real = Serve({'A', 100, "a100"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(DataDir());
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Slow.Endpoints", "tcp -h 127.0.0.1");
        init.properties->setProperty("Ice.ThreadPool.Server.Size", "8");
        const Ice::CommunicatorPtr here = Ice::initialize(init);
        const IceUtil::Handle<SlowServer> slow =
            new SlowServer(IcePatch2::FileServerPrx::uncheckedCast(here->stringToProxy(real->Proxy())), c.way);
        Ice::ObjectAdapterPtr adapter = here->createObjectAdapter("Slow");
        const std::string proxy = here->proxyToString(adapter->add(slow, Ice::stringToIdentity("IcePatch2/server")));
        adapter->activate();

        m_progress = RecordingProgress();
        m_progress.agree = true;
        std::map<std::string, std::string> properties = Properties({"", "A", {}, "", {}, Outcome::Failed, ""});
        properties[PatchSettings::kPrepareTimeoutProperty] = "2000";
        // No answer limit of Ice's own: only the run's bound ends the wait.
        properties["Ice.Default.InvocationTimeout"] = "-1";
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(proxy, properties);
        const std::string err = testing::internal::GetCapturedStderr();
        Close();
        slow->LetGo();
        here->destroy();

        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_EQ(result.failure, c.failure) << result.detail;
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail << " / " << err;
        EXPECT_EQ(m_progress.questions, 0);
        EXPECT_FALSE(FileExists(DataDir() + "/data/level.dat"));
    }
}

// A bzip2 bomb: the signed file's compressed copy on the server swapped for
// a few hundred bytes that unpack to 64 MiB, its listed size made to fit
// (the list and the manifest otherwise intact). Refused as its bytes pass:
// no file is ever larger than its signed size, and no compressed copy stays.
TEST_F(SignedAttackTest, BombRefusedAsItPasses)
{
    const std::unique_ptr<PatchServer> server =
        Serve({'A', 100, "a100"}, [](PatchServer& folder) { folder.ServeBomb("data/level.dat", 64 * 1024 * 1024); });
    m_progress.agree = true;
    const PatchRun::Result result = Run(server->Proxy(), Properties({"", "A", {}, "", {}, Outcome::Failed, ""}));

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failure, PatchRun::Failure::Corrupt) << result.detail;
    EXPECT_EQ(result.path, "data/level.dat");
    EXPECT_NE(result.detail.find("more than the 4 bytes its publisher signed"), std::string::npos) << result.detail;
    const std::string level = DataDir() + "/data/level.dat";
    EXPECT_TRUE(!fs::exists(level) || fs::file_size(level) <= 4u) << "the bomb was unpacked";
    EXPECT_FALSE(fs::exists(DataDir() + "/data/level.dat.bz2")) << "the compressed copy stayed";
}

// The same bomb with its stream's end cut off, the signed file larger than
// what the counter unpacks at a time: the library writes all its one block
// unpacks to before it finds the end missing, so the block is counted whole.
TEST_F(SignedAttackTest, BombCutBeforeItsEndRefused)
{
    static const std::string level(200000, 'x');
    const std::unique_ptr<PatchServer> server = Serve({'A', 100, level.c_str()}, [](PatchServer& folder) {
        folder.ServeBomb("data/level.dat", 40 * 1024 * 1024);
        const std::string copy = folder.Directory() + "/data/level.dat.bz2";
        std::string bytes = ReadFile(copy);
        bytes.resize(bytes.size() - 10); // the end-of-stream mark and the checksum
        const auto time = fs::last_write_time(copy);
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
        fs::last_write_time(copy, time);
    });
    m_progress.agree = true;
    const PatchRun::Result result = Run(server->Proxy(), Properties({"", "A", {}, "", {}, Outcome::Failed, ""}));

    EXPECT_EQ(result.failure, PatchRun::Failure::Corrupt) << result.detail;
    EXPECT_NE(result.detail.find("more than the 200000 bytes its publisher signed"), std::string::npos)
        << result.detail;
    const std::string path = DataDir() + "/data/level.dat";
    EXPECT_TRUE(!fs::exists(path) || fs::file_size(path) <= level.size()) << "the bomb was unpacked";
}
} // namespace

namespace
{
// A local list the library made by checksumming the files (a thorough run,
// or a summary lost or damaged) has no compressed sizes: the signed check
// still fetches the manifest the server lists, and the release in place is
// nothing new.
TEST_F(SignedAttackTest, ChecksummedLocalListStillChecks)
{
    const std::unique_ptr<PatchServer> server = Serve({'A', 100, "a100"});
    const AttackCase trusting = {"", "A", {}, "", {}, Outcome::Completed, ""};
    m_progress.agree = true;
    ASSERT_EQ(Run(server->Proxy(), Properties(trusting)).outcome, Outcome::Completed);
    PendingInstall(DataDir()).Drop();

    const struct
    {
        const char* name;
        bool thorough;
    } cases[] = {{"a thorough run", true}, {"the summary lost", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.thorough)
            fs::remove(DataDir() + "/IcePatch2.sum");
        std::map<std::string, std::string> properties = Properties(trusting);
        if (c.thorough)
            properties["IcePatch2Client.Thorough"] = "1";
        m_progress = RecordingProgress();
        const PatchRun::Result result = Run(server->Proxy(), properties);
        EXPECT_EQ(result.outcome, Outcome::NothingNew) << result.detail;
        EXPECT_EQ(m_progress.questions, 0);
    }
}
} // namespace
