// What the check of a signed release costs on the line before the question:
// the manifest's data and nothing else, in one request; the other files are
// asked for only after the user's yes, and then as a run without keys asks
// for them.
#include "PatchRunFixture.h"
#include "patch/release/ReleaseManifest.h"
#include "support/IceTraffic.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <cstdlib>

namespace
{
using SignedTrafficTest = PatchRunFixture;

TEST_F(SignedTrafficTest, OnlyTheManifestBeforeTheQuestion)
{
    const TempDir keyFolder;
    const std::string secret = keyFolder / "secret.key";
    ASSERT_EQ(std::system((std::string(LAUNCHER_SIGN_BINARY) + " keygen " + secret + " > " +
                           (keyFolder / "public.txt"))
                              .c_str()),
              0);
    std::string publicKey = ReadFile(keyFolder / "public.txt");
    publicKey.pop_back();

    PatchServer server;
    // Files on both sides of the manifest in the patcher's sorted order.
    for (int i = 0; i < 20; ++i)
    {
        server.Add("a/file" + std::to_string(i) + ".dat", RandomBytes(2048, 10 + i));
        server.Add("z/file" + std::to_string(i) + ".dat", RandomBytes(2048, 40 + i));
    }
    ASSERT_EQ(std::system((std::string(LAUNCHER_SIGN_BINARY) + " sign --release 1 " + secret + " " +
                           server.Directory() + " > /dev/null")
                              .c_str()),
              0);
    server.Start();
    IceTraffic traffic;
    Relay relay(server.Port(), 0, 0, &traffic);

    std::vector<IceTraffic::Request> beforeYes;
    m_progress.agree = true;
    m_progress.whileAsked = [&] { beforeYes = traffic.Of("getLargeFileCompressed"); };
    const PatchRun::Result result = Run("IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(relay.Port()),
                                        {{PatchSettings::kPublicKeysProperty, publicKey}});

    ASSERT_EQ(result.outcome, PatchRun::Outcome::Completed) << result.detail;
    ASSERT_EQ(beforeYes.size(), 1u);
    EXPECT_EQ(beforeYes[0].path, ReleaseManifest::kFileName);
    EXPECT_EQ(beforeYes[0].pos, 0);
    // After the yes, every published file once, from its start.
    std::map<std::string, int> firstPieces;
    for (const IceTraffic::Request& request : traffic.Of("getLargeFileCompressed"))
        if (request.pos == 0)
            ++firstPieces[request.path];
    EXPECT_EQ(firstPieces.size(), 41u); // 40 files and the manifest, downloaded as any file
    EXPECT_EQ(firstPieces[ReleaseManifest::kFileName], 2);
    EXPECT_EQ(ReadFile(DataDir() + "/a/file0.dat"), RandomBytes(2048, 10));
}
} // namespace
