// An update downloaded earlier and installed at a later start (the first
// start was cut off before its script): that start checks nothing with the
// server, so the script is held to the signed manifest the download brought,
// verified again with the keys.
#include "PatchRunFixture.h"
#include "patch/release/ReleaseManifest.h"
#include "support/PatchServer.h"
#include "support/ScopedCwd.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace
{
using Outcome = PatchRun::Outcome;

using SignedScriptTest = PatchRunFixture;

TEST_F(SignedScriptTest, DownloadedEarlierStartsOnlyAsSigned)
{
    const TempDir keyFolder;
    const std::string secret = keyFolder / "secret.key";
    const std::string keygen =
        std::string(LAUNCHER_SIGN_BINARY) + " keygen " + secret + " > " + (keyFolder / "public.txt");
    ASSERT_EQ(std::system(keygen.c_str()), 0);
    std::string publicKey = ReadFile(keyFolder / "public.txt");
    publicKey.pop_back();

    PatchServer server;
    server.Add("up.bat", "#!/bin/sh\necho ran > script-ran\n");
    server.Add("level.dat", "level");
    const std::string sign = std::string(LAUNCHER_SIGN_BINARY) + " sign --release 3 " + secret + " " +
                             server.Directory() + " > /dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    server.Start();
    const ScopedCwd cwd(m_work.Path());
    const std::map<std::string, std::string> properties = {{"IcePatch2Client.Directory", "update"},
                                                           {PatchSettings::kPublicKeysProperty, publicKey}};

    const struct
    {
        const char* name;
        std::function<void()> meanwhile; // between the download and the start that installs it
        bool starts;
    } cases[] = {
        {"as downloaded", [] {}, true},
        {"manifest changed on the disk",
         [this] {
             std::string text = ReadFile(m_work / "update/release.manifest");
             text.replace(text.find("release 3"), 9, "release 4");
             m_work.Write("update/release.manifest", text);
         },
         false},
        {"manifest gone", [this] { std::remove((m_work / "update/release.manifest").c_str()); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_work / "update");
        std::filesystem::remove(m_work / "script-ran");
        m_progress = RecordingProgress();
        m_progress.agree = true;
        // The download; its start is cut off before the script.
        ASSERT_EQ(Run(server.Proxy(), properties).outcome, Outcome::Completed);
        c.meanwhile();
        // The next start installs what is in place, asking the server nothing.
        ASSERT_EQ(Run(server.Proxy(), properties).outcome, Outcome::ReadyToInstall);
        testing::internal::CaptureStderr();
        const UpdateScriptCheck::Result started = StartScriptInChild();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(started == UpdateScriptCheck::Result::Published, c.starts);
        EXPECT_EQ(WaitForFile(m_work / "script-ran", c.starts ? 10000 : 1000), c.starts);
        EXPECT_EQ(err.empty(), c.starts) << err;
        if (!c.starts)
        {
            EXPECT_EQ(err.rfind("Not starting update/up.bat: not a release its publisher signed: ", 0), 0u) << err;
        }
    }
}
} // namespace
