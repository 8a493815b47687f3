// Whole patch runs of the progress window against a real icepatch2server.
#include "PatchRunFixture.h"
#include "patch/UpdateScriptCheck.h"
#include "support/PatchServer.h"
#include "support/ScopedCwd.h"
#include "support/TestCertificates.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;

using PatchRunTest = PatchRunFixture;

namespace
{
// Runs the progress window against patch servers started on the spot and checks what a run leaves
// behind: the window's state, the files in the data directory and the summary. The usual order is
// to start the server, build the frame, queue the dialog's answer and then call RunPatch, whose
// results are checked as soon as it returns. Aged sets a file's time back 48 hours, so that a
// later write shows as a clearly newer time.
fs::file_time_type Aged(const std::string& path)
{
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(path, old);
    return old;
}

TEST_F(PatchRunTest, AcceptedRunDownloadsEveryFileAndKeepsTheUsersOwn)
{
    PatchServer server;
    const std::string level = RandomBytes(300 * 1024, 1);
    server.Add("up.bat", "#!/bin/sh\necho updated\n");
    server.Add("data/level1.dat", level);
    server.Add("readme.txt", "new version\n");
    server.Start();
    // The server does not list this file, so it stands for one the player made; a run without
    // IcePatch2Client.Remove has to leave it alone.
    m_work.Write("update/saved-game.sav", "the user's own progress");

    PatchFrame& frame = NewFrame(server.Proxy());
    TestDialogHook::Instance().Answer(wxID_YES);
    frame.RunPatch();

    ASSERT_EQ(TestDialogHook::Instance().Seen().size(), 1u);
    EXPECT_EQ(TestDialogHook::Instance().Seen()[0].caption, "Update");
    EXPECT_TRUE(frame.IsStarted());
    EXPECT_TRUE(frame.IsShown());
    EXPECT_EQ(frame.GetGaugeStatusBar()->GetMessageText()->GetLabel(), "Completed");
    EXPECT_EQ(frame.GetGaugeStatusBar()->GetGauge()->GetValue(), 100);
    EXPECT_EQ(ReadFile(DataDir() + "/data/level1.dat"), level);
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "new version\n");
    EXPECT_EQ(ReadFile(DataDir() + "/saved-game.sav"), "the user's own progress");
    // The summary the run leaves behind vouches for the downloaded script.
    EXPECT_EQ(UpdateScriptCheck::Check(DataDir() + "/up.bat", DataDir()), UpdateScriptCheck::Result::Published);
}

TEST_F(PatchRunTest, RemoveDeletesOnlyWhenAskedForByName)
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
        // Each round starts from an empty directory so that readme.txt is new again; with nothing
        // to fetch, IsStarted() would stay false.
        fs::remove_all(DataDir());
        m_work.Write("update/saved-game.sav", "mine");
        std::map<std::string, std::string> extra;
        if (c.remove)
            extra["IcePatch2Client.Remove"] = c.remove;
        PatchFrame& frame = NewFrame(server.Proxy(), extra);
        TestDialogHook::Instance().Answer(wxID_YES);
        frame.RunPatch();
        EXPECT_TRUE(frame.IsStarted());
        EXPECT_EQ(FileExists(DataDir() + "/saved-game.sav"), c.kept) << (c.remove ? c.remove : "unset");
        TestDialogHook::Instance().Reset();
    }
}

TEST_F(PatchRunTest, NothingNewShowsNothingAndFinishes)
{
    PatchServer server;
    server.Add("readme.txt", "v1\n");
    server.Start();
    // This first run brings the directory up to date. The hook is reset afterwards so that its
    // question does not count in Seen() below.
    TestDialogHook::Instance().Answer(wxID_YES);
    NewFrame(server.Proxy()).RunPatch();
    TestDialogHook::Instance().Reset();

    const std::string summary = DataDir() + "/IcePatch2.sum";
    const fs::file_time_type aged = Aged(summary);
    PatchFrame& frame = NewFrame(server.Proxy());
    frame.RunPatch(); // any question would fail the test

    EXPECT_TRUE(TestDialogHook::Instance().Seen().empty());
    EXPECT_FALSE(frame.IsStarted());
    EXPECT_FALSE(frame.IsShown());
    // finish() is seen only by its effect: the summary is written again even though no file was
    // fetched, so its time moves past the aged one.
    EXPECT_GT(fs::last_write_time(summary), aged) << "finish() did not write the summary";
}

TEST_F(PatchRunTest, DeclinedUpdateChangesNothing)
{
    {
        // The first server ends with this block, before v2 starts. What it leaves on the disk, the
        // v1 file and its summary, is what the declined run must not touch.
        PatchServer v1;
        v1.Add("readme.txt", "v1\n");
        v1.Start();
        TestDialogHook::Instance().Answer(wxID_YES);
        NewFrame(v1.Proxy()).RunPatch();
        TestDialogHook::Instance().Reset();
    }
    PatchServer v2;
    v2.Add("readme.txt", "v2\n");
    v2.Start();

    const std::string summary = DataDir() + "/IcePatch2.sum";
    const fs::file_time_type aged = Aged(summary);
    PatchFrame& frame = NewFrame(v2.Proxy());
    TestDialogHook::Instance().Answer(wxID_NO);
    frame.RunPatch();

    EXPECT_EQ(TestDialogHook::Instance().Seen().size(), 1u);
    EXPECT_FALSE(frame.IsStarted());
    EXPECT_FALSE(frame.IsShown());
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "v1\n");
    // Equal times here, where the run with nothing new expects a later one: after a No, not even
    // the summary may be rewritten.
    EXPECT_EQ(fs::last_write_time(summary), aged) << "finish() ran after a declined update";
}

TEST_F(PatchRunTest, UnreachableServerFailsQuietly)
{
    // The port is a free one with no server started on it, so the run fails on connecting, before
    // there is anything to ask the user.
    PatchFrame& frame = NewFrame("IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(PatchServer::FreePort()));
    frame.RunPatch();

    EXPECT_TRUE(TestDialogHook::Instance().Seen().empty());
    EXPECT_FALSE(frame.IsStarted());
    EXPECT_FALSE(frame.IsShown());
    ExpectIdleLook(frame);
}

TEST_F(PatchRunTest, ServerLostMidDownloadFailsTheRun)
{
    PatchServer server;
    // Random bytes hardly compress, so the .bz2 copy stays close to 4 MiB and passes the 64 KiB
    // mark long before the download is complete.
    server.Add("big.dat", RandomBytes(4 * 1024 * 1024, 2));
    server.Start();

    // Small chunks make the download long enough to cut in the middle.
    PatchFrame& frame = NewFrame(server.Proxy(), {{"IcePatch2Client.ChunkSize", "4"}});
    const std::string partial = DataDir() + "/big.dat.bz2";
    std::thread killer;
    std::atomic<bool> cut{false};
    // The thread is started from the answer's callback, so the watch on the partial file begins
    // only when the user is asked.
    TestDialogHook::Instance().Answer(wxID_YES, [&] {
        killer = std::thread([&] {
            // At most 2000 waits of 5 ms, about 10 seconds. After that the server is killed
            // anyway, so the join() below does not wait for ever on a download that never grows.
            for (int i = 0; i < 2000; ++i)
            {
                std::error_code error;
                // While the file is missing, file_size returns the largest possible value and sets
                // error, so the size test alone would end the wait at once. The error has to be
                // tested second, after the call has set it.
                if (fs::file_size(partial, error) > 64 * 1024 && !error)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            server.Kill();
            cut = true;
        });
    });
    frame.RunPatch();
    killer.join();

    ASSERT_TRUE(cut);
    EXPECT_FALSE(frame.IsStarted());
    // Unlike a declined or unreachable run, this one got past the question, so the window stays up
    // although the run failed.
    EXPECT_TRUE(frame.IsShown());
    ExpectIdleLook(frame);
    EXPECT_FALSE(FileExists(DataDir() + "/big.dat"));
}

TEST_F(PatchRunTest, FailureInFinishClearsStarted)
{
    PatchServer server;
    server.Add("readme.txt", "hello\n");
    server.Start();

    PatchFrame& frame = NewFrame(server.Proxy());
    // While the user is asked, the summary turns into something finish()
    // cannot write.
    TestDialogHook::Instance().Answer(wxID_YES, [&] {
        // A directory in the summary's place cannot be opened for writing as a file, so the
        // download goes through and only the last step fails.
        const std::string summary = DataDir() + "/IcePatch2.sum";
        fs::remove(summary);
        fs::create_directory(summary);
    });
    frame.RunPatch();

    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "hello\n") << "the download itself should have worked";
    EXPECT_FALSE(frame.IsStarted());
    ExpectIdleLook(frame);
}
} // namespace

namespace
{
// Over IceSSL the launcher takes updates only from a server whose
// certificate its own authority signed.
TEST_F(PatchRunTest, AnAuthenticatedChannelRefusesAStrangeServer)
{
    const TestCertificates certificates;
    PatchServer server;
    server.Add("readme.txt", "signed\n");
    // VerifyPeer=0 means the server asks the client for no certificate; the check under test is
    // the client's check of the server.
    server.Start({"--Ice.Plugin.IceSSL=IceSSL:createIceSSL", "--IceSSL.DefaultDir=" + certificates.Dir(),
                  std::string("--IceSSL.CertFile=") + TestCertificates::ServerCert(),
                  std::string("--IceSSL.KeyFile=") + TestCertificates::ServerKey(), "--IceSSL.VerifyPeer=0"},
                 "ssl");

    // Both rounds use the same server and certificate. Only the authority the client accepts
    // changes, so a different outcome can come only from that.
    const struct
    {
        const char* ca;
        bool trusted;
    } cases[] = {{TestCertificates::TrustedCa(), true}, {TestCertificates::OtherCa(), false}};
    for (const auto& c : cases)
    {
        fs::remove_all(DataDir());
        PatchFrame& frame = NewFrame(server.Proxy(), {{"Ice.Plugin.IceSSL", "IceSSL:createIceSSL"},
                                                      {"IceSSL.DefaultDir", certificates.Dir()},
                                                      {"IceSSL.CAs", c.ca},
                                                      {"IceSSL.CheckCertName", "1"}});
        if (c.trusted)
            TestDialogHook::Instance().Answer(wxID_YES);
        frame.RunPatch(); // an untrusted server gets no question at all

        EXPECT_EQ(frame.IsStarted(), c.trusted) << c.ca;
        // An empty string stands for a file that is not there, so the refused round must have
        // downloaded nothing into the emptied directory.
        EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), c.trusted ? "signed\n" : "") << c.ca;
        TestDialogHook::Instance().Reset();
    }
}
} // namespace

namespace
{
// Looks every 20 ms and counts only the sleeps, so the real wait can run a little over timeoutMs.
// The limit itself still gets a look: 1000 gives up to 51 of them, at 0, 20 and so on to 1000.
bool WaitForFile(const std::string& path, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 20)
    {
        if (FileExists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The downloaded script runs only as the server published it.
TEST_F(PatchRunTest, OnlyThePublishedUpdateScriptIsStarted)
{
    PatchServer server;
    server.Add("up.bat", "#!/bin/sh\necho ran > script-ran\n");
    server.Start();
    // The data directory is given as the relative path "update", so the process has to stand in
    // m_work for it to resolve. The script's own output, script-ran, is also looked for there.
    const ScopedCwd cwd(m_work.Path());
    PatchFrame& frame = NewFrame(server.Proxy(), {{"IcePatch2Client.Directory", "update"}});
    TestDialogHook::Instance().Answer(wxID_YES);
    frame.RunPatch();
    ASSERT_TRUE(frame.IsStarted());

    const struct
    {
        const char* name;
        const char* tamperedContent; // nullptr: as published
        bool starts;
    } cases[] = {{"published", nullptr, true}, {"tampered", "#!/bin/sh\necho evil > script-ran\n", false}};
    // The order of the rows matters: the second overwrites up.bat, and nothing puts the published
    // content back.
    for (const auto& c : cases)
    {
        fs::remove(m_work / "script-ran");
        if (c.tamperedContent)
            m_work.Write("update/up.bat", c.tamperedContent);
        testing::internal::CaptureStderr();
        frame.RunUpdateScript();
        const std::string err = testing::internal::GetCapturedStderr();

        // The long limit costs nothing when the script runs, since the wait ends once the file
        // appears. The refused case always uses up its whole second. The tampered script would
        // write the same file, so its absence shows that it was not started.
        EXPECT_EQ(WaitForFile(m_work / "script-ran", c.starts ? 10000 : 1000), c.starts) << c.name;
        EXPECT_EQ(err, c.starts ? "" : "Not starting update/up.bat: its content differs from what the patch server "
                                       "published.\n")
            << c.name;
    }
}
} // namespace
