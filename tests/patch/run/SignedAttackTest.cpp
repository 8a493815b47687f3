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

#include <cstdlib>
#include <filesystem>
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
    const char* keys;           // the keys start.xml names, "AB" or "A"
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

    // Serves `release`, signed as it says.
    std::unique_ptr<PatchServer> Serve(const Release& release) const
    {
        std::unique_ptr<PatchServer> server(new PatchServer);
        server->Add("data/level.dat", release.level);
        server->Add("up.bat", std::string("#!/bin/sh\necho ") + release.level + "\n");
        const std::string sign = std::string(LAUNCHER_SIGN_BINARY) + " sign --release " +
                                 std::to_string(release.release) + " " + Key(release.key).Secret() + " " +
                                 server->Directory() + " > /dev/null";
        if (std::system(sign.c_str()) != 0)
            throw std::runtime_error("launcher-sign sign failed");
        server->Start();
        return server;
    }

    std::map<std::string, std::string> Properties(const AttackCase& c) const
    {
        std::string keys;
        for (const char* k = c.keys; *k; ++k)
            keys += (keys.empty() ? "" : " ") + Key(*k).publicKey;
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
            ASSERT_TRUE(fs::remove(DataDir() + "/" + c.lost)) << c.lost;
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
} // namespace
