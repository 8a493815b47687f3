// The server goes away once every byte arrived: nothing more is needed from
// it, and the update completes.
#include "PatchRunFixture.h"
#include "support/PatchServer.h"

namespace
{
// Records progress like its base, but kills the server from inside the callback at the first
// report where updated reaches total. The run is still going at that moment, so whatever it does
// afterwards has to succeed without the server.
class KillAtLastByte : public RecordingProgress
{
public:
    PatchServer* server = nullptr;
    bool killed = false;
    bool OnPatchProgress(long long a, long long b, long long updated, long long total) override
    {
        // A report of 0 out of 0 also has equal counts, so total > 0 keeps it from passing for the
        // last byte. The killed flag limits this to one kill if the full count is reported again.
        if (!killed && updated == total && total > 0 && server)
        {
            server->Kill();
            killed = true;
        }
        return RecordingProgress::OnPatchProgress(a, b, updated, total);
    }
};

class ServerGoneTest : public PatchRunFixture
{
};

TEST_F(ServerGoneTest, ServerGoneAfterTheLastByte)
{
    PatchServer server;
    server.Add("up.bat", "#!/bin/sh\necho hi\n");
    server.Add("big.dat", std::string(300000, 'x'));
    server.Start();
    KillAtLastByte progress;
    progress.agree = true;
    progress.server = &server;
    Ice::InitializationData init;
    init.properties = Ice::createProperties();
    init.properties->setProperty("IcePatch2Client.Proxy", server.Proxy());
    init.properties->setProperty("IcePatch2Client.Directory", DataDir());
    PatchSettings::ApplyClientDefaults(init.properties);
    Ice::CommunicatorPtr communicator = Ice::initialize(init);
    PatchRun run(communicator, progress);
    const PatchRun::Result result = run.Run();
    communicator->destroy();
    // Guards the next check: a run that completed with the server still up would prove nothing.
    EXPECT_TRUE(progress.killed);
    EXPECT_EQ(result.outcome, PatchRun::Outcome::Completed) << result.detail;
}
} // namespace
