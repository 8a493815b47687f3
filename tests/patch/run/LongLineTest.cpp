// Patch runs over a long line (a relay with a delay and a rate cap): the
// file lists and the file data are asked for ahead of the patcher, many
// requests at once, each byte once and only bytes the run writes; a server
// lost or republished in the middle of that ends the run as it always did;
// a slow line is no silent server; a run that ends in the middle of it
// answers every request of the patcher and ends without waiting. What the
// launcher asks is read at the relay, from the Ice messages.
#include "PatchRunFixture.h"
#include "patch/server/FileServerStandIn.h"
#include "patch/filelist/FileSummary.h"
#include "support/IceTraffic.h"
#include "support/PatchServer.h"
#include "support/Relay.h"

#include <algorithm>
#include <limits>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace
{
using Outcome = PatchRun::Outcome;
using Failure = PatchRun::Failure;

std::string Through(const Relay& relay)
{
    return "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(relay.Port());
}

// Compressed sizes as published, by path.
std::map<std::string, Ice::Long> PublishedSizes(const PatchServer& server)
{
    std::map<std::string, Ice::Long> sizes;
    const FileSummary summary = FileSummary::Load(FileSummary::PathIn(server.Directory()));
    for (const auto& entry : summary.Files())
        sizes[entry.first] = entry.second.size;
    return sizes;
}

class LongLineTest : public PatchRunFixture
{
protected:
    void TearDown() override
    {
        if (m_watcher.joinable())
            m_watcher.join();
        PatchRunFixture::TearDown();
    }

    // Once the relay has passed `bytes` to the launcher, does `what`.
    void WhenPassed(const Relay& relay, long long bytes, std::function<void()> what)
    {
        m_progress.whileAsked = [this, &relay, bytes, what] {
            m_watcher = std::thread([this, &relay, bytes, what] {
                for (int i = 0; i < 6000 && relay.BytesToClient() < bytes; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (relay.BytesToClient() < bytes)
                    return;
                what();
                m_cut = true;
            });
        };
    }

    std::thread m_watcher;
    std::atomic<bool> m_cut{false};
};

// A first install: the lists of every partition together, then many pieces
// of file data in flight, more than the patcher's own two.
TEST_F(LongLineTest, ListsAndDataAskedTogether)
{
    PatchServer server;
    for (int i = 0; i < 120; ++i)
        server.Add("small/file" + std::to_string(i) + ".dat", RandomBytes(1024 + (i * 37) % 4096, 100 + i));
    const std::string big = RandomBytes(2 * 1024 * 1024, 99);
    server.Add("big.dat", big);
    server.Start();
    IceTraffic traffic;
    Relay relay(server.Port(), 50, 12500000, &traffic); // 100 ms round trip, 100 Mbit/s

    m_progress.agree = true;
    const PatchRun::Result result = Run(Through(relay));

    ASSERT_EQ(result.outcome, Outcome::Completed) << result.detail;
    EXPECT_EQ(ReadFile(DataDir() + "/small/file7.dat"), RandomBytes(1024 + (7 * 37) % 4096, 107));
    EXPECT_TRUE(ReadFile(DataDir() + "/big.dat") == big);

    const std::vector<IceTraffic::Request> lists = traffic.Of("getLargeFileInfoSeq");
    std::set<int> partitions;
    for (const IceTraffic::Request& list : lists)
        partitions.insert(list.partition);
    EXPECT_EQ(partitions.size(), lists.size()) << "a list asked for twice";
    EXPECT_GE(lists.size(), 50u);
    EXPECT_GE(traffic.PeakInFlight("getLargeFileInfoSeq"), static_cast<int>(lists.size() / 2))
        << "the lists were not asked for together";
    EXPECT_GE(traffic.PeakInFlight("getLargeFileCompressed"), 8) << "the file data was not asked for ahead";
}

// An update of some files: only their bytes are asked for, each once, and
// the line carries little more than them.
TEST_F(LongLineTest, EachByteOnceOnlyTheUpdate)
{
    {
        PatchServer v1;
        v1.Add("same.txt", "unchanged\n");
        v1.Add("changed.txt", "old text\n");
        v1.Add("big.dat", RandomBytes(1536 * 1024, 1));
        v1.Add("kept/also-same.dat", RandomBytes(3000, 2));
        v1.Start();
        m_progress.agree = true;
        ASSERT_EQ(Run(v1.Proxy()).outcome, Outcome::Completed);
    }
    PatchServer v2;
    v2.Add("same.txt", "unchanged\n");
    v2.Add("changed.txt", "new text, longer than the old one\n");
    const std::string big = RandomBytes(1536 * 1024, 3);
    v2.Add("big.dat", big);
    v2.Add("kept/also-same.dat", RandomBytes(3000, 2));
    v2.Add("new/added.dat", RandomBytes(600 * 1024, 4));
    v2.Start();
    const std::map<std::string, Ice::Long> sizes = PublishedSizes(v2);
    const std::set<std::string> update = {"changed.txt", "big.dat", "new/added.dat"};
    IceTraffic traffic;
    Relay relay(v2.Port(), 20, 0, &traffic);

    m_progress = RecordingProgress();
    m_progress.agree = true;
    // The patcher's own chunks are smaller than the pieces asked for.
    const PatchRun::Result result = Run(Through(relay), {{"IcePatch2Client.ChunkSize", "16"}});

    ASSERT_EQ(result.outcome, Outcome::Completed) << result.detail;
    EXPECT_TRUE(ReadFile(DataDir() + "/big.dat") == big);
    EXPECT_EQ(ReadFile(DataDir() + "/changed.txt"), "new text, longer than the old one\n");

    std::map<std::string, std::map<long long, long long>> asked; // path -> offset -> size
    long long wanted = 0;
    for (const std::string& path : update)
        wanted += sizes.at(path);
    for (const IceTraffic::Request& chunk : traffic.Of("getLargeFileCompressed"))
    {
        EXPECT_TRUE(update.count(chunk.path)) << "asked for " << chunk.path << ", which the run does not write";
        EXPECT_TRUE(asked[chunk.path].emplace(chunk.pos, chunk.num).second) << chunk.path << " at " << chunk.pos;
    }
    for (const std::string& path : update)
    {
        // The pieces of each file follow each other without a gap or an
        // overlap, up to its end.
        long long end = 0;
        for (const auto& piece : asked[path])
        {
            EXPECT_EQ(piece.first, end) << path;
            end = piece.first + piece.second;
        }
        EXPECT_EQ(end, sizes.at(path)) << path;
    }
    // Lists, checksums and message headers: a few per cent at most.
    EXPECT_LE(relay.BytesToClient(), wanted + wanted / 20) << "the compressed files hold " << wanted << " bytes";
}

// The server dies while pieces are on their way: the run fails as a lost
// server, leaves no partial file, and the line is not used to the end.
TEST_F(LongLineTest, ServerKilledMidReadAhead)
{
    PatchServer server;
    server.Add("big.dat", RandomBytes(2 * 1024 * 1024, 5));
    server.Start();
    Relay relay(server.Port(), 10, 256 * 1024);
    m_progress.agree = true;
    WhenPassed(relay, 256 * 1024, [&server] { server.Kill(); });

    testing::internal::CaptureStderr();
    const PatchRun::Result result = Run(Through(relay));
    const std::string err = testing::internal::GetCapturedStderr();
    m_watcher.join();

    ASSERT_TRUE(m_cut);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failure, Failure::Unreachable) << result.detail;
    EXPECT_TRUE(result.agreed);
    EXPECT_FALSE(m_progress.completed);
    EXPECT_FALSE(FileExists(DataDir() + "/big.dat"));
    EXPECT_FALSE(FileExists(DataDir() + "/big.dat.bz2")) << "the partial download stays behind";
    EXPECT_LT(relay.BytesToClient(), 2 * 1024 * 1024);
    EXPECT_EQ(err, FailureLine(result));
}

// Another version comes up at the same address while pieces of the first
// are on their way: the run fails as a changed version, and the next one
// installs the new version whole.
TEST_F(LongLineTest, RepublishedMidReadAhead)
{
    PatchServer v1;
    v1.Add("big.dat", RandomBytes(2 * 1024 * 1024, 6));
    v1.Add("readme.txt", "v1\n");
    v1.Start();
    PatchServer v2;
    const std::string big = RandomBytes(2 * 1024 * 1024, 7);
    v2.Add("big.dat", big);
    v2.Add("readme.txt", "v2\n");
    v2.UsePort(v1.Port());
    Relay relay(v1.Port(), 10, 256 * 1024);
    m_progress.agree = true;
    WhenPassed(relay, 256 * 1024, [&] {
        v1.Kill();
        v2.Start();
    });

    testing::internal::CaptureStderr();
    // Retries that wait for the new server, as over a short outage.
    const PatchRun::Result result = Run(Through(relay), {{"Ice.RetryIntervals", "0 500 1000 2000 4000"}});
    testing::internal::GetCapturedStderr();
    m_watcher.join();

    ASSERT_TRUE(m_cut);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failure, Failure::VersionChanged) << result.detail;
    EXPECT_FALSE(m_progress.completed);

    m_progress = RecordingProgress();
    m_progress.agree = true;
    EXPECT_EQ(Run(v2.Proxy()).outcome, Outcome::Completed);
    EXPECT_TRUE(ReadFile(DataDir() + "/big.dat") == big);
    EXPECT_EQ(ReadFile(DataDir() + "/readme.txt"), "v2\n");
}

// A line so slow that what is asked for ahead takes twice the answer
// timeout to come: answers keep arriving, so no request times out.
TEST_F(LongLineTest, SlowLineIsNoSilentServer)
{
    const long long rate = 256 * 1024;
    const int answerTimeoutMs = 2000;
    PatchServer server;
    const std::string big = RandomBytes(1536 * 1024, 8);
    server.Add("big.dat", big);
    for (int i = 0; i < 20; ++i)
        server.Add("small/file" + std::to_string(i) + ".dat", RandomBytes(2000, 200 + i));
    server.Start();
    IceTraffic traffic;
    Relay relay(server.Port(), 100, rate, &traffic);

    m_progress.agree = true;
    const PatchRun::Result result =
        Run(Through(relay), {{"Ice.Default.InvocationTimeout", std::to_string(answerTimeoutMs)}});

    ASSERT_EQ(result.outcome, Outcome::Completed) << result.detail;
    EXPECT_TRUE(ReadFile(DataDir() + "/big.dat") == big);
    // The server answers in order: the requests unanswered when one arrives
    // are the ones just before it.
    const std::vector<IceTraffic::Request> requests = traffic.Requests();
    long long mostAhead = 0;
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        long long ahead = 0;
        const std::size_t unanswered = std::min<std::size_t>(static_cast<std::size_t>(requests[i].inFlight), i + 1);
        for (std::size_t k = i + 1 - unanswered; k < i; ++k)
            ahead += requests[k].num > 0 ? requests[k].num : 0;
        mostAhead = std::max(mostAhead, ahead);
    }
    EXPECT_GT(mostAhead, rate * answerTimeoutMs / 1000)
        << "what was asked for ahead never took longer than the answer timeout to come";
}

// The run ends while the read-ahead is far ahead of the patcher on a slow
// line, with requests of every kind waiting and more arriving after the
// stand-in closed: each is answered, and the stand-in's adapter goes
// without waiting for one that cannot come.
TEST_F(LongLineTest, TeardownMidReadAheadAnswersEveryRequest)
{
    PatchServer server;
    std::vector<std::string> paths;
    for (int i = 0; i < 24; ++i)
    {
        paths.push_back("data/part" + std::to_string(10 + i) + ".pak");
        server.Add(paths.back(), RandomBytes(256 * 1024, 300 + i));
    }
    server.Start();
    Relay relay(server.Port(), 50, 128 * 1024); // 100 ms round trip, 1 Mbit/s

    Ice::CommunicatorPtr communicator = Ice::initialize();
    const IcePatch2::FileServerPrx real =
        IcePatch2::FileServerPrx::uncheckedCast(communicator->stringToProxy(Through(relay)));
    // As the run serves the stand-in; the adapter here is the test's, so
    // that requests can still arrive after the stand-in closed.
    const Ice::ObjectAdapterPtr adapter = communicator->createObjectAdapter("");
    const IceUtil::Handle<FileServerStandIn> standIn = new FileServerStandIn(real, DataDir());
    const IcePatch2::FileServerPrx proxy =
        IcePatch2::FileServerPrx::uncheckedCast(adapter->addWithUUID(standIn)->ice_collocationOptimized(true));
    adapter->activate();

    // The patcher's opening: the version, the partitions, every list.
    proxy->getChecksum();
    const IcePatch2::ByteSeqSeq partitions = proxy->getChecksumSeq();
    std::vector<Ice::AsyncResultPtr> lists;
    for (std::size_t p = 0; p < partitions.size(); ++p)
        if (partitions[p] != Ice::ByteSeq(20, 0))
            lists.push_back(proxy->begin_getLargeFileInfoSeq(static_cast<Ice::Int>(p)));
    IcePatch2::LargeFileInfoSeq files;
    for (const Ice::AsyncResultPtr& list : lists)
    {
        const IcePatch2::LargeFileInfoSeq partition = proxy->end_getLargeFileInfoSeq(list);
        files.insert(files.end(), partition.begin(), partition.end());
    }
    // Every file is downloaded, as the run plans a first install.
    std::sort(files.begin(), files.end(),
              [](const IcePatch2::LargeFileInfo& a, const IcePatch2::LargeFileInfo& b) { return a.path < b.path; });
    std::vector<const IcePatch2::LargeFileInfo*> downloads;
    for (const IcePatch2::LargeFileInfo& file : files)
        downloads.push_back(&file);
    standIn->Plan(downloads, downloads, {}, std::numeric_limits<std::uint64_t>::max());

    // The first bytes of each file, planned: the read-ahead starts and the
    // requests wait for the slow line; data that nothing planned goes
    // straight to the server.
    std::vector<std::pair<std::string, Ice::AsyncResultPtr>> waiting;
    for (const std::string& path : paths)
        waiting.emplace_back("data of " + path, proxy->begin_getLargeFileCompressed(path, 0, 64 * 1024));
    waiting.emplace_back("unplanned data", proxy->begin_getLargeFileCompressed("not/planned.pak", 0, 1024));
    for (int i = 0; i < 200 && relay.BytesToClient() < 256 * 1024; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(relay.BytesToClient(), 256 * 1024) << "the read-ahead never got under way";

    // The end of the run, as the stand-in's owner ends it, with a request of
    // each kind arriving after the close and before the adapter goes.
    std::future<void> teardown = std::async(std::launch::async, [&] {
        standIn->Close();
        waiting.emplace_back("data after the close", proxy->begin_getLargeFileCompressed(paths.front(), 0, 1024));
        waiting.emplace_back("list after the close", proxy->begin_getLargeFileInfoSeq(0));
        waiting.emplace_back("checksums after the close", proxy->begin_getChecksumSeq());
        for (const auto& request : waiting)
            request.second->waitForCompleted();
        adapter->destroy();
    });
    if (teardown.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        // A hang would leave the test to ctest's timeout, with no word.
        ADD_FAILURE() << "the stand-in's adapter still waits for an answer a minute after the close";
        std::cerr << "aborting: a request of the patcher was never answered" << std::endl;
        std::_Exit(1);
    }
    teardown.get();

    EXPECT_EQ(standIn->Outstanding(), 0u);
    for (const auto& request : waiting)
    {
        ASSERT_TRUE(request.second->isCompleted()) << request.first;
        // Answered by the stand-in, with data or a failure; not failed by
        // Ice for want of an answer.
        try
        {
            if (request.second->getOperation() == "getLargeFileCompressed")
                proxy->end_getLargeFileCompressed(request.second);
            else if (request.second->getOperation() == "getLargeFileInfoSeq")
                proxy->end_getLargeFileInfoSeq(request.second);
            else
                proxy->end_getChecksumSeq(request.second);
        }
        catch (const Ice::UserException&)
        {
        }
        catch (const Ice::UnknownUserException&) // a failure the operation does not declare
        {
        }
        catch (const Ice::Exception& ex)
        {
            ADD_FAILURE() << request.first << ": " << ex.ice_id();
        }
    }
    communicator->destroy();
}
} // namespace
