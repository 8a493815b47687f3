// Whole patch runs against a real icepatch2server.
#include "PatchRunFixture.h"
#include "patch/filelist/FileSummary.h"
#include "patch/run/UpdateScriptCheck.h"
#include "support/PatchServer.h"
#include "support/Relay.h"
#include "support/ScopedCwd.h"
#include "support/TestCertificates.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

using PatchRunTest = PatchRunFixture;
using Outcome = PatchRun::Outcome;
using Failure = PatchRun::Failure;

namespace
{
// Backdates a file by two days and returns that time, so a caller can tell later whether the file
// was written again: a rewrite, even with identical content, would move the time to about now.
fs::file_time_type Aged(const std::string& path)
{
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(path, old);
    return old;
}

// The saved game is a file the server does not publish. The run sets no IcePatch2Client.Remove, so
// the launcher's default decides whether that file survives.
TEST_F(PatchRunTest, AcceptedKeepsUsersFiles)
{
    PatchServer server;
    const std::string level = RandomBytes(300 * 1024, 1);
    server.Add("up.bat", "#!/bin/sh\necho updated\n");
    server.Add("data/level1.dat", level);
    server.Add("readme.txt", "new version\n");
    server.Start();
    m_work.Write("update/saved-game.sav", "the user's own progress");

    m_progress.agree = true;
    const PatchRun::Result result = Run(server.Proxy());

    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_TRUE(result.agreed);
    EXPECT_EQ(m_progress.questions, 1);
    EXPECT_TRUE(m_progress.completed);
    // Equal figures mean the last progress callback reported the whole update as done. Both start
    // at 0, so this says something only together with the completed check above.
    EXPECT_EQ(m_progress.lastUpdated, m_progress.lastTotal);
    EXPECT_EQ(ReadFile(DataDir() + "/data/level1.dat"), level);
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "new version\n");
    EXPECT_EQ(ReadFile(DataDir() + "/saved-game.sav"), "the user's own progress");
    // The run's own list vouches for the downloaded script.
    EXPECT_EQ(UpdateScriptCheck::Check(DataDir() + "/up.bat", DataDir(), m_run->Published()),
              UpdateScriptCheck::Result::Published);
}

// Removing unpublished files needs an explicit "1"; leaving the property out and setting "0" must
// both keep them.
TEST_F(PatchRunTest, RemoveOnlyByName)
{
    const struct
    {
        const char* remove; // IcePatch2Client.Remove, or nullptr for none
        bool kept;
    } cases[] = {{nullptr, true}, {"0", true}, {"1", false}};

    PatchServer server;
    server.Add("readme.txt", "hello\n");
    server.Start();
    for (const auto& c : cases)
    {
        // Emptying the directory makes each case a first install. With the files of the previous
        // case in place the run would find nothing new and could not end as Completed.
        fs::remove_all(DataDir());
        m_work.Write("update/saved-game.sav", "mine");
        std::map<std::string, std::string> extra;
        // For nullptr the property is left out altogether rather than set to an empty value, so
        // that case exercises the launcher's default.
        if (c.remove)
            extra["IcePatch2Client.Remove"] = c.remove;
        // A fresh recorder is needed because the old one remembers the consent and would not count
        // or ask the question a second time.
        m_progress = RecordingProgress();
        m_progress.agree = true;
        EXPECT_EQ(Run(server.Proxy(), extra).outcome, Outcome::Completed);
        EXPECT_EQ(FileExists(DataDir() + "/saved-game.sav"), c.kept) << (c.remove ? c.remove : "unset");
    }
}

TEST_F(PatchRunTest, NothingNew)
{
    PatchServer server;
    server.Add("readme.txt", "v1\n");
    server.Start();
    m_progress.agree = true;
    ASSERT_EQ(Run(server.Proxy()).outcome, Outcome::Completed);

    const std::string summary = DataDir() + "/IcePatch2.sum";
    const std::string listed = ReadFile(summary);
    // The fresh recorder has agree at false, so if this second run did ask, it would end as
    // Declined with one question counted, not as NothingNew.
    m_progress = RecordingProgress();
    const PatchRun::Result result = Run(server.Proxy());

    EXPECT_EQ(result.outcome, Outcome::NothingNew);
    EXPECT_FALSE(result.agreed);
    EXPECT_EQ(m_progress.questions, 0);
    EXPECT_FALSE(m_progress.completed);
    // The list saved by the first run must come through the second one byte for byte.
    EXPECT_EQ(ReadFile(summary), listed);
    EXPECT_FALSE(FileExists(DataDir() + "/IcePatch2.log")) << "the library's log stays behind";
}

TEST_F(PatchRunTest, DeclinedChangesNothing)
{
    {
        PatchServer v1;
        v1.Add("readme.txt", "v1\n");
        v1.Start();
        m_progress.agree = true;
        ASSERT_EQ(Run(v1.Proxy()).outcome, Outcome::Completed);
    }
    PatchServer v2;
    v2.Add("readme.txt", "v2\n");
    v2.Start();

    const std::string summary = DataDir() + "/IcePatch2.sum";
    // The summary is aged before the second run because comparing content would miss a rewrite
    // with the same bytes, while the time shows any write.
    const fs::file_time_type aged = Aged(summary);
    // Resetting the recorder also sets agree back to false, and that is what declines the update:
    // OnPatchStart counts the question and returns false.
    m_progress = RecordingProgress();
    const PatchRun::Result result = Run(v2.Proxy());

    EXPECT_EQ(result.outcome, Outcome::Declined);
    EXPECT_EQ(m_progress.questions, 1);
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "v1\n");
    EXPECT_EQ(fs::last_write_time(summary), aged) << "finish() ran after a declined update";
}

TEST_F(PatchRunTest, FailuresSaidOnce)
{
    // A port that FreePort just handed out has no patch server behind it, so the connection fails
    // without any server having to be started and stopped.
    const std::string unreachable = "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(PatchServer::FreePort());
    const struct
    {
        const char* name;
        std::string proxy;
        Failure failure;
        bool said;
    } cases[] = {
        {"unreachable", unreachable, Failure::Unreachable, true},
        {"no server configured", "", Failure::NoServer, false},
    };
    // The recorder is not reset between the cases: neither may ask, so its question count has to
    // stay 0 throughout.
    for (const auto& c : cases)
    {
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(c.proxy);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result.outcome, Outcome::Failed) << c.name;
        EXPECT_EQ(result.failure, c.failure) << c.name;
        EXPECT_FALSE(result.agreed) << c.name;
        EXPECT_EQ(m_progress.questions, 0) << c.name;
        // The comparison is with the whole of stderr, so a second copy of the line or extra
        // library output fails it too. Without a configured server the run must write nothing.
        EXPECT_EQ(err, c.said ? FailureLine(result) : "") << c.name;
    }
}

TEST_F(PatchRunTest, DataDirectoryNotWritable)
{
    PatchServer server;
    server.Add("readme.txt", "v2\n");
    server.Start();
    // A regular file at the directory's path blocks the run for every user. Permission bits would
    // not do, since they do not hold back root.
    m_work.Write("update", "a file where the data directory should be");
    m_progress.agree = true;
    testing::internal::CaptureStderr();
    const PatchRun::Result result = Run(server.Proxy());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.failure, Failure::NotWritable) << result.detail;
    // agree is true here, so a count of 0 shows that the failure came before the question and not
    // from the user's answer.
    EXPECT_EQ(m_progress.questions, 0);
    EXPECT_NE(err.find(DataDir()), std::string::npos) << err;
    EXPECT_EQ(ReadFile(DataDir()), "a file where the data directory should be");
}

// Starts a thread that does `what` once `partial` has grown past 64 KB, and
// then sets `cut`; when the file does not get there within 10 s, neither.
std::thread WhenPartial(const std::string& partial, std::function<void()> what, std::atomic<bool>& cut)
{
    // Polls 2000 times at 5 ms, which gives the 10 s. `partial` and `what` are copied into the
    // thread, but `cut` is held by reference, so the caller must join the thread before that flag
    // goes out of scope.
    return std::thread([partial, what, &cut] {
        for (int i = 0; i < 2000; ++i)
        {
            std::error_code error;
            // The error check is essential: for a file that does not exist yet, file_size returns
            // the largest possible value, which would pass the size test at once.
            if (fs::file_size(partial, error) > 64 * 1024 && !error)
            {
                // The flag is set only after the action has returned, so a true `cut` read after
                // the join means the action ran to its end.
                what();
                cut = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

TEST_F(PatchRunTest, ServerLostMidDownload)
{
    PatchServer server;
    server.Add("big.dat", RandomBytes(4 * 1024 * 1024, 2));
    server.Start();
    // A slow line: the download is still under way when the server goes.
    Relay line(server.Port(), 0, 1024 * 1024);

    // The patcher downloads into the compressed file beside the target. Its growth is the sign
    // that data is arriving, and its absence afterwards shows that the run cleaned up.
    const std::string partial = DataDir() + "/big.dat.bz2";
    std::thread killer;
    std::atomic<bool> cut{false};
    m_progress.agree = true;
    // whileAsked runs inside OnPatchStart, before the consent is returned, so the watcher is
    // already polling when the download begins. At 1 MB per second the 4 MB of random data take
    // about four seconds, and the 64 KB mark is passed early in them.
    m_progress.whileAsked = [&] { killer = WhenPartial(partial, [&server] { server.Kill(); }, cut); };
    testing::internal::CaptureStderr();
    const PatchRun::Result result = Run("IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(line.Port()),
                                        {{"IcePatch2Client.ChunkSize", "4"}});
    const std::string err = testing::internal::GetCapturedStderr();
    // The thread exists only if the question was asked. It is joined before the assertion below,
    // because a failed ASSERT returns from the test and destroying a joinable std::thread
    // terminates the process.
    if (killer.joinable())
        killer.join();

    ASSERT_TRUE(cut) << "the download ended before the server could be lost";
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failure, Failure::Unreachable) << result.detail;
    EXPECT_TRUE(result.agreed);
    EXPECT_FALSE(m_progress.completed);
    EXPECT_FALSE(FileExists(DataDir() + "/big.dat"));
    EXPECT_FALSE(FileExists(partial)) << "the partial download stays behind";
    EXPECT_EQ(err, FailureLine(result));
}

// One proxy, two servers publishing the same files: when the one in use
// hangs mid-download, the rest comes from the other; when both hang, the
// run gives up after one wait on each.
struct HangCase
{
    // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    bool secondHangs;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const HangCase& c)
{
    return out << c.name;
}

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class HungServerTest : public PatchRunFixture, public ::testing::WithParamInterface<HangCase>
{
};

TEST_P(HungServerTest, OtherServerOrGiveUp)
{
    const std::string big = RandomBytes(4 * 1024 * 1024, 5);
    PatchServer first, second;
    for (PatchServer* server : {&first, &second})
    {
        server->Add("big.dat", big);
        server->Add("readme.txt", "v2\n");
        server->Start();
    }
    // Slow lines, so the download is still under way when the first hangs.
    // In this order: the first is the one in use.
    Relay firstLine(first.Port(), 0, 1024 * 1024), secondLine(second.Port(), 0, 1024 * 1024);
    // One proxy with two endpoints. With the Ordered selection set below, Ice tries them as
    // written, so the first relay gets the connection as long as it answers.
    const std::string proxy = "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(firstLine.Port()) +
                              ":tcp -h 127.0.0.1 -p " + std::to_string(secondLine.Port());

    const std::string partial = DataDir() + "/big.dat.bz2";
    std::thread freezer;
    // These flags are shared between the thread of the run and the freezer thread, hence atomic.
    // runEnded goes from the test to the freezer, the others the opposite way.
    std::atomic<bool> cut{false}, runEnded{false}, secondUsedBefore{false}, secondUsedAfter{false};
    m_progress.agree = true;
    m_progress.whileAsked = [&] {
        freezer = WhenPartial(partial, [&] {
            // Has to be read before the freeze, since afterwards a client at the second server is
            // what the test expects.
            secondUsedBefore = second.HasClient();
            first.Freeze();
            if (GetParam().secondHangs)
                second.Freeze();
            // The rest of the run turns to the second server, or nowhere.
            while (!runEnded && !(secondUsedAfter = second.HasClient()))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }, cut);
    };
    testing::internal::CaptureStderr();
    // A hung server accepts connections and never confirms them: a shorter
    // wait for that keeps the give-up quick.
    const PatchRun::Result result = Run(proxy, {{"IcePatch2Client.ChunkSize", "4"},
                                                {"Ice.Default.EndpointSelection", "Ordered"},
                                                {"Ice.Override.ConnectTimeout", "3000"}});
    const std::string err = testing::internal::GetCapturedStderr();
    // Must be set before the join: if the run never turned to the second server, the freezer's
    // loop would otherwise go on for ever and the join with it.
    runEnded = true;
    if (freezer.joinable())
        freezer.join();

    ASSERT_TRUE(cut) << "the download ended before the first server could hang";
    EXPECT_FALSE(secondUsedBefore) << "the second server was in use before the first hung";
    EXPECT_TRUE(secondUsedAfter) << "the run never turned to the second server";
    if (GetParam().secondHangs)
    {
        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_EQ(result.failure, Failure::NoAnswer) << result.detail;
        EXPECT_FALSE(m_progress.completed);
        EXPECT_FALSE(FileExists(partial)) << "the partial download stays behind";
        EXPECT_EQ(err, FailureLine(result));
    }
    else
    {
        EXPECT_EQ(result.outcome, Outcome::Completed) << result.detail;
        EXPECT_TRUE(m_progress.completed);
        EXPECT_TRUE(ReadFile(DataDir() + "/big.dat") == big);
        EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "v2\n");
        EXPECT_FALSE(FileExists(partial));
        EXPECT_EQ(err, "");
    }
}

const HangCase kHangCases[] = {{"OneHangs", false}, {"BothHang", true}};
// The lambda puts the case name in place of an index, giving for example
// Hang/HungServerTest.OtherServerOrGiveUp/OneHangs.
INSTANTIATE_TEST_SUITE_P(Hang, HungServerTest, ::testing::ValuesIn(kHangCases),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

TEST_F(PatchRunTest, StopAfterConsent)
{
    PatchServer server;
    server.Add("big.dat", RandomBytes(1024 * 1024, 3));
    server.Start();

    m_progress.agree = true;
    // The first three download callbacks answer "go on" and the fourth "stop"; the consent itself
    // counts as the first. With 16 KB chunks, 1 MB needs about 64 of them, so the stop falls well
    // inside the file.
    m_progress.stopAfter = 3;
    const PatchRun::Result result = Run(server.Proxy(), {{"IcePatch2Client.ChunkSize", "16"}});

    EXPECT_EQ(result.outcome, Outcome::Stopped);
    EXPECT_TRUE(result.agreed);
    EXPECT_FALSE(m_progress.completed);
    EXPECT_FALSE(FileExists(DataDir() + "/big.dat"));
    EXPECT_FALSE(FileExists(DataDir() + "/big.dat.bz2"));
}

TEST_F(PatchRunTest, FailureInFinish)
{
    PatchServer server;
    server.Add("readme.txt", "hello\n");
    server.Start();

    // While the user is asked, the summary turns into something finish()
    // cannot write.
    m_progress.agree = true;
    // The callback runs on the thread of the run, so the swap is finished before any data is
    // downloaded. A directory in the file's place cannot be opened for writing, not even by root.
    m_progress.whileAsked = [&] {
        const std::string summary = DataDir() + "/IcePatch2.sum";
        fs::remove(summary);
        fs::create_directory(summary);
    };
    testing::internal::CaptureStderr();
    const PatchRun::Result result = Run(server.Proxy());
    const std::string err = testing::internal::GetCapturedStderr();

    // Together with the failure below, the delivered file shows that the run got through the
    // download and broke only when it saved its list.
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "hello\n") << "the download itself should have worked";
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failure, Failure::NotWritable) << result.detail;
    EXPECT_NE(result.detail.find(DataDir() + "/IcePatch2.sum"), std::string::npos) << result.detail;
    EXPECT_EQ(err, FailureLine(result));
    EXPECT_FALSE(m_progress.completed);
}

// Over IceSSL the launcher takes updates only from a server whose
// certificate its own authority signed.
TEST_F(PatchRunTest, SslRefusesStrangeServer)
{
    const TestCertificates certificates;
    PatchServer server;
    server.Add("readme.txt", "signed\n");
    // VerifyPeer=0 applies to the server, which then asks clients for no certificate. The check
    // under test is the launcher's, made with the authority that each case passes as IceSSL.CAs.
    server.Start({"--Ice.Plugin.IceSSL=IceSSL:createIceSSL", "--IceSSL.DefaultDir=" + certificates.Dir(),
                  std::string("--IceSSL.CertFile=") + TestCertificates::ServerCert(),
                  std::string("--IceSSL.KeyFile=") + TestCertificates::ServerKey(), "--IceSSL.VerifyPeer=0"},
                 "ssl");

    const struct
    {
        const char* ca;
        bool trusted;
    } cases[] = {{TestCertificates::TrustedCa(), true}, {TestCertificates::OtherCa(), false}};
    for (const auto& c : cases)
    {
        // The trusted case comes first and installs readme.txt. Left in place, that file would
        // make the refused case look as if it had downloaded something.
        fs::remove_all(DataDir());
        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(server.Proxy(), {{"Ice.Plugin.IceSSL", "IceSSL:createIceSSL"},
                                                             {"IceSSL.DefaultDir", certificates.Dir()},
                                                             {"IceSSL.CAs", c.ca},
                                                             {"IceSSL.CheckCertName", "1"}});
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(result.outcome, c.trusted ? Outcome::Completed : Outcome::Failed) << c.ca;
        EXPECT_EQ(m_progress.questions, c.trusted ? 1 : 0) << "an untrusted server gets no question";
        EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), c.trusted ? "signed\n" : "") << c.ca;
    }
}

// The downloaded script runs only as the server published it.
TEST_F(PatchRunTest, OnlyPublishedScriptStarts)
{
    PatchServer server;
    server.Add("up.bat", "#!/bin/sh\necho ran > script-ran\n");
    server.Start();
    // The run below gets the relative directory "update", which resolves against this working
    // directory. The script's own relative output, script-ran, is looked for here as well.
    const ScopedCwd cwd(m_work.Path());
    m_progress.agree = true;
    ASSERT_EQ(Run(server.Proxy(), {{"IcePatch2Client.Directory", "update"}}).outcome, Outcome::Completed);

    const struct
    {
        const char* name;
        const char* tamperedContent; // nullptr: as published
        bool starts;
    } cases[] = {{"published", nullptr, true}, {"tampered", "#!/bin/sh\necho evil > script-ran\n", false}};
    // Both cases start the script of the one run above, so the published list stays the same while
    // the file changes. The untouched case must come first, because the tampered content is not
    // put back.
    for (const auto& c : cases)
    {
        // The marker left by the published script would otherwise count as proof that the tampered
        // one ran.
        fs::remove(m_work / "script-ran");
        if (c.tamperedContent)
            m_work.Write("update/up.bat", c.tamperedContent);
        // The capture redirects the stderr descriptor itself, and the forked child inherits it, so
        // what the child writes about a refusal lands here too.
        testing::internal::CaptureStderr();
        EXPECT_EQ(StartScriptInChild() == UpdateScriptCheck::Result::Published, c.starts) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();

        // A script that should run gets up to 10 s, but the wait ends as soon as the marker
        // appears. For one that should not, the full second is spent, so that limit is kept short.
        EXPECT_EQ(WaitForFile(m_work / "script-ran", c.starts ? 10000 : 1000), c.starts) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the line holds the server's proxy, which differs from run to run.
        if (c.starts)
            EXPECT_EQ(err, "") << c.name;
        else
            EXPECT_EQ(err.rfind("Not starting update/up.bat: its content differs from what the patch server "
                                "published [launcher " LAUNCHER_VERSION ", patch server ",
                                0),
                      0u)
                << c.name << ": " << err;
    }
}
} // namespace
