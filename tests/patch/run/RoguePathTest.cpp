// A patch server that names paths outside the data directory gets nothing
// written there: the run fails before any file or directory is made.
#include "PatchRunFixture.h"
#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "support/TempDir.h"

#include <IcePatch2/FileServer.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace
{
// Offers one file list and no content; every checksum differs from the
// client's, so the whole list is taken as new.
class RogueFileServer : public IcePatch2::FileServer
{
public:
    explicit RogueFileServer(const IcePatch2::LargeFileInfoSeq& files)
        : m_files(files)
    {
    }

    // Gives the same list as getLargeFileInfoSeq in the older record type, so a client sees the
    // same paths whichever call it makes. Narrowing the size to Ice::Int loses nothing here, as
    // Entry() is used with sizes 0 and -1.
    IcePatch2::FileInfoSeq getFileInfoSeq(Ice::Int partition, const Ice::Current&) const override
    {
        IcePatch2::FileInfoSeq small;
        for (const IcePatch2::LargeFileInfo& file : Partition(partition))
        {
            IcePatch2::FileInfo info;
            info.path = file.path;
            info.checksum = file.checksum;
            info.size = static_cast<Ice::Int>(file.size);
            info.executable = file.executable;
            small.push_back(info);
        }
        return small;
    }

    IcePatch2::LargeFileInfoSeq getLargeFileInfoSeq(Ice::Int partition, const Ice::Current&) const override
    {
        return Partition(partition);
    }

    IcePatch2::ByteSeqSeq getChecksumSeq(const Ice::Current&) const override
    {
        // The same filler stands for each of the 256 partitions, so the partitions without files
        // look changed as well; asking for their lists yields empty ones from Partition().
        return IcePatch2::ByteSeqSeq(256, Ice::ByteSeq(20, 0xab));
    }

    // The version its list makes, as a real server names it.
    Ice::ByteSeq getChecksum(const Ice::Current&) const override
    {
        // Computed from the list as Partition() serves it, with all files in partition 0, and not
        // from the filler in getChecksumSeq.
        return FileSummary::Version(FileSummary().PartitionChecksums({{0, m_files}}));
    }

    void getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb, const std::string& path,
                                 Ice::Int, Ice::Int, const Ice::Current&) const override
    {
        // Completing the request with an exception gives a client that asks for content an answer;
        // without it the call would stay open.
        cb->ice_exception(IcePatch2::FileAccessException("no content for " + path));
    }

    void getLargeFileCompressed_async(const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb,
                                      const std::string& path, Ice::Long, Ice::Int, const Ice::Current&) const override
    {
        cb->ice_exception(IcePatch2::FileAccessException("no content for " + path));
    }

private:
    IcePatch2::LargeFileInfoSeq Partition(Ice::Int partition) const
    {
        // Keeping the files in partition 0 alone means each entry is listed once, however many
        // partitions the client asks for.
        return partition == 0 ? m_files : IcePatch2::LargeFileInfoSeq();
    }

    // Const after construction, so Ice's dispatch threads can read it without a lock.
    const IcePatch2::LargeFileInfoSeq m_files;
};

class RoguePathTest : public PatchRunFixture
{
protected:
    void TearDown() override
    {
        PatchRunFixture::TearDown();
        // Null when a test has already destroyed its server or never started one.
        if (m_serverSide)
            m_serverSide->destroy();
    }

    // Serves `files` on 127.0.0.1; returns the proxy text.
    std::string Serve(const IcePatch2::LargeFileInfoSeq& files)
    {
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        // No port is given, so the system picks a free one; the proxy text returned below is how a
        // test learns it.
        init.properties->setProperty("Rogue.Endpoints", "tcp -h 127.0.0.1");
        // Overwrites the previous communicator, so a test that serves more than once must destroy
        // the old one first.
        m_serverSide = Ice::initialize(init);
        Ice::ObjectAdapterPtr adapter = m_serverSide->createObjectAdapter("Rogue");
        const Ice::ObjectPrx proxy = adapter->add(new RogueFileServer(files), Ice::stringToIdentity("IcePatch2/server"));
        // Activated after the servant is added, so the first request already finds it.
        adapter->activate();
        return m_serverSide->proxyToString(proxy);
    }

    // Everything in the working directory except the data directory.
    std::vector<std::string> OutsideDataDir() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_work.Path()))
        {
            // Forward slashes on every platform keep the prefix test below valid. An entry
            // "../escaped.txt" written from "update" would land beside it and show up here as
            // "escaped.txt".
            const std::string relative = fs::relative(entry.path(), m_work.Path()).generic_string();
            if (relative != "update" && relative.rfind("update/", 0) != 0)
                names.push_back(relative);
        }
        return names;
    }

    Ice::CommunicatorPtr m_serverSide;
};

IcePatch2::LargeFileInfo Entry(const std::string& path, Ice::Long size)
{
    IcePatch2::LargeFileInfo info;
    info.path = path;
    info.checksum = Ice::ByteSeq(20, 0x11);
    info.size = size; // 0: empty file, -1: directory
    info.executable = false;
    if (size == 0)
    {
        // What arrives is checked: an empty file's checksum is its path's.
        TempDir scratch;
        scratch.Write("empty", "");
        // The path is passed separately from the scratch file, so a checksum can be made for
        // "../escaped.txt" without creating anything there.
        info.checksum = FileChecksum::Of(scratch / "empty", path);
    }
    return info;
}

// The counterpart to the refusals below: the same server with harmless paths completes, so a
// refusal comes from the path. An empty file and a directory need no content, which this server
// could not deliver.
TEST_F(RoguePathTest, OrdinaryPathsArrive)
{
    m_progress.agree = true;
    EXPECT_EQ(Run(Serve({Entry("ok.txt", 0), Entry("dir", -1)})).outcome, PatchRun::Outcome::Completed);

    EXPECT_TRUE(FileExists(DataDir() + "/ok.txt"));
    EXPECT_TRUE(fs::is_directory(DataDir() + "/dir"));
}

TEST_F(RoguePathTest, RefusedBeforeAnythingIsWritten)
{
    TempDir elsewhere;
    // Climbing directly, climbing after a descent, an absolute path, backslashes as separators and
    // a drive letter; the last two must be refused also on systems where they are ordinary
    // characters.
    const std::vector<IcePatch2::LargeFileInfo> rogues = {
        Entry("../escaped.txt", 0),
        Entry("../evil-dir", -1),
        Entry("sub/../../climbed.txt", 0),
        Entry(elsewhere / "absolute.txt", 0),
        Entry("a\\..\\..\\back.txt", 0),
        Entry("C:/drive.txt", 0),
    };
    for (const IcePatch2::LargeFileInfo& rogue : rogues)
    {
        // The rogue entry hides among ordinary ones.
        m_progress = RecordingProgress();
        // With consent given in advance, files that stay away cannot be put down to a declined
        // question.
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(Serve({Entry("aaa.txt", 0), rogue, Entry("zzz.txt", 0)}));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(m_progress.questions, 0) << "refused before the user is asked";
        EXPECT_EQ(result.failure, PatchRun::Failure::RefusedPath) << rogue.path;
        EXPECT_NE(err.find(rogue.path), std::string::npos) << err;
        // The working directory is not cleared between passes, so a file that escaped in one would
        // fail the later ones too.
        EXPECT_EQ(OutsideDataDir(), std::vector<std::string>()) << rogue.path;
        // The absolute path points in here, where OutsideDataDir() does not look.
        EXPECT_TRUE(fs::is_empty(elsewhere.Path())) << rogue.path;
        // One bad entry refuses the whole list, its ordinary neighbours included.
        EXPECT_FALSE(FileExists(DataDir() + "/aaa.txt")) << rogue.path;
        m_serverSide->destroy();
        m_serverSide = nullptr;
    }
}

// The launcher's own files in the data directory say what is installed and
// what is under way: nothing a server sends is written there, whatever the
// letter case.
TEST_F(RoguePathTest, OwnFilesRefused)
{
    // Matches the empty kept.txt written in each pass, so the folder looks like an installed
    // version with a summary worth preserving.
    const std::string summary = FileSummary::FormatLine(Entry("kept.txt", 0));
    // The last name treats the summary as a folder; a path below a reserved name is refused like
    // the name itself.
    for (const char* own : {"IcePatch2.sum", "icepatch2.SUM", "IcePatch2.log", "launcher.pending",
                            "launcher.pending.new", "launcher.release", "Launcher.LOG", "launcher.log.1",
                            "IcePatch2.sum/inside.txt"})
    {
        fs::remove_all(DataDir());
        m_work.Write("update/kept.txt", "");
        m_work.Write("update/IcePatch2.sum", summary);
        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(Serve({Entry("aaa.txt", 0), Entry(own, 0)}));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result.failure, PatchRun::Failure::RefusedPath) << own;
        // The message quotes the name as the server sent it, so "icepatch2.SUM" keeps its spelling
        // although it is matched without regard to case.
        EXPECT_NE(err.find(std::string("a file of the launcher's own: `") + own + "'"), std::string::npos) << err;
        EXPECT_EQ(m_progress.questions, 0) << own;
        EXPECT_EQ(ReadFile(DataDir() + "/IcePatch2.sum"), summary) << own;
        EXPECT_FALSE(FileExists(DataDir() + "/launcher.pending")) << own;
        m_serverSide->destroy();
        m_serverSide = nullptr;
    }
}
} // namespace
