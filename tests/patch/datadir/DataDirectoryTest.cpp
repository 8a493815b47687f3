// The data directory as a player's disk holds it: links and folders in the
// way of a run, a second launcher, a log an earlier run left behind.
#include "patch/datadir/DataDirectory.h"
#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "patch/datadir/PendingInstall.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Lays out data directories on the disk and checks what DataDirectory makes of them: which entries
// Refuse throws for, how Open keeps a second process out, and how Repair rebuilds the summary
// after a run that broke off. Entry gives a list entry a fixed checksum, which is enough where
// only the path and size matter. Listed works out the real one from the content, which the repair
// tests need because there the entries are held against the files on the disk.
IcePatch2::LargeFileInfo Entry(const std::string& path, Ice::Long size)
{
    IcePatch2::LargeFileInfo info;
    info.path = path;
    info.checksum = Ice::ByteSeq(20, 0x22);
    info.size = size; // -1: a directory; above 0: a compressed copy is downloaded
    info.executable = false;
    return info;
}

TEST(DataDirectoryTest, RefusesWhatStandsInTheWay)
{
    const struct
    {
        const char* name;
        // Prepares the disk before Refuse is called. The second directory lies outside the data
        // directory and gives links somewhere to lead.
        std::function<void(const TempDir& data, const TempDir& elsewhere)> lay;
        IcePatch2::LargeFileInfo write;
        // The path the exception has to name, relative to the data directory. It is the obstacle
        // and not the entry: a/b/c.txt behind a linked folder a is refused with "a".
        const char* refused; // nullptr: written
        bool link;
    } cases[] = {
        {"nothing there yet", [](const TempDir&, const TempDir&) {}, Entry("a/b/c.txt", 10), nullptr, false},
        {"a file to replace", [](const TempDir& d, const TempDir&) { d.Write("a.txt", "old"); }, Entry("a.txt", 10),
         nullptr, false},
        {"a folder that is there", [](const TempDir& d, const TempDir&) { fs::create_directories(d / "a/b"); },
         Entry("a/b", -1), nullptr, false},
        {"a linked folder on the way",
         [](const TempDir& d, const TempDir& e) { fs::create_directory_symlink(e.Path(), d / "a"); },
         Entry("a/b/c.txt", 10), "a", true},
        {"a link at the file",
         [](const TempDir& d, const TempDir& e) {
             // The link's target exists, and size 0 means there is no compressed copy, so the link
             // at a.txt itself has to be what is refused.
             e.Write("victim", "v");
             fs::create_symlink(e / "victim", d / "a.txt");
         },
         Entry("a.txt", 0), "a.txt", true},
        {"a dangling link at the file",
         [](const TempDir& d, const TempDir& e) { fs::create_symlink(e / "nothing", d / "a.txt"); }, Entry("a.txt", 10),
         "a.txt", true},
        {"a link at the compressed copy",
         [](const TempDir& d, const TempDir& e) { fs::create_directory_symlink(e.Path(), d / "a.txt.bz2"); },
         Entry("a.txt", 10), "a.txt.bz2", true},
        {"a link at a folder to make",
         [](const TempDir& d, const TempDir& e) { fs::create_directory_symlink(e.Path(), d / "a"); }, Entry("a", -1),
         "a", true},
        {"a folder where a file goes", [](const TempDir& d, const TempDir&) { fs::create_directories(d / "a.txt"); },
         Entry("a.txt", 10), "a.txt", false},
        {"a folder where its compressed copy goes",
         [](const TempDir& d, const TempDir&) { fs::create_directories(d / "a.txt.bz2/inner"); }, Entry("a.txt", 10),
         "a.txt.bz2", false},
        {"a file where a folder goes", [](const TempDir& d, const TempDir&) { d.Write("a", "file"); },
         Entry("a/b.txt", 10), "a", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir data;
        TempDir elsewhere;
        c.lay(data, elsewhere);
        const DataDirectory directory(data.Path());
        try
        {
            // When this does not throw, the next line fails each case that names an obstacle.
            directory.Refuse(c.write);
            EXPECT_EQ(c.refused, nullptr) << "not refused";
        }
        catch (const DataDirectory::InTheWay& refused)
        {
            // This has to be an ASSERT: it leaves the test before the null pointer could be
            // compared with a string below.
            ASSERT_NE(c.refused, nullptr) << refused.what();
            EXPECT_EQ(refused.Path(), c.refused);
            EXPECT_EQ(refused.IsLink(), c.link);
        }
    }
}

// A second launcher is turned away while the first one lives, and takes
// over once it is gone, however it ended.
TEST(DataDirectoryTest, OneLauncherAtATime)
{
    TempDir data;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The first launcher is a process of its own, so that SIGKILL can end it without any
    // destructor running. What Open held must then be free all the same.
    const pid_t first = fork();
    if (first == 0)
    {
        DataDirectory directory(data.Path());
        std::string problem;
        const char held = directory.Open(problem) == DataDirectory::Status::Ready ? 'y' : 'n';
        // The byte tells the parent that Open has returned; without it the parent might open the
        // directory first. The child then sleeps in pause(), still holding the directory, until it
        // is killed.
        if (write(ready[1], &held, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    DataDirectory second(data.Path());
    std::string problem;
    EXPECT_EQ(second.Open(problem), DataDirectory::Status::Busy);
    EXPECT_NE(problem.find("another launcher is updating"), std::string::npos) << problem;

    kill(first, SIGKILL);
    // kill() only sends the signal. Waiting here makes sure the process is gone before the
    // directory is tried again.
    waitpid(first, nullptr, 0);
    // The same object that was told Busy has to succeed on a later try.
    EXPECT_EQ(second.Open(problem), DataDirectory::Status::Ready) << problem;
    EXPECT_EQ(second.Open(problem), DataDirectory::Status::Ready) << "not again in the same process";
    close(ready[0]);
    close(ready[1]);
}

// The entry a server lists for `path` with `content`.
IcePatch2::LargeFileInfo Listed(const std::string& path, const std::string& content)
{
    IcePatch2::LargeFileInfo info;
    info.path = path;
    // The checksum is taken from a file, so the content goes into a scratch one first. The listed
    // path is passed beside it, as the scratch file has another name.
    TempDir scratch;
    scratch.Write("file", content);
    info.checksum = FileChecksum::Of(scratch / "file", path);
    info.size = static_cast<Ice::Long>(content.size());
    info.executable = false;
    return info;
}

// What the library's log of a cut-off run records as written counts only
// when it is on the disk as recorded.
TEST(DataDirectoryTest, RepairFoldsInOnlyWhatIsOnTheDisk)
{
    TempDir data;
    data.Write("kept.txt", "kept");
    data.Write("done.txt", "done");
    data.Write("changed.txt", "changed since");
    fs::create_directories(data / "made");
    IcePatch2::LargeFileInfo made = Entry("made", -1);
    // kept.txt stands only in the summary and not in the log, so Repair has to carry it over.
    data.Write("IcePatch2.sum", FileSummary::FormatLine(Listed("kept.txt", "kept")));
    // A log line is a summary line with a plus sign in front. Of these, done.txt matches the disk,
    // changed.txt has other content there, missing.txt is absent and made is a folder that exists.
    // The last line breaks off inside the size, without a newline, as when the writing process was
    // stopped.
    data.Write("IcePatch2.log", "+" + FileSummary::FormatLine(Listed("done.txt", "done")) + "+" +
                                    FileSummary::FormatLine(Listed("changed.txt", "as recorded")) + "+" +
                                    FileSummary::FormatLine(Listed("missing.txt", "gone")) + "+" +
                                    FileSummary::FormatLine(made) + "+cut.txt\t12");

    testing::internal::CaptureStderr();
    DataDirectory(data.Path()).Repair();
    const std::string said = testing::internal::GetCapturedStderr();

    FileSummary summary;
    std::string problem;
    ASSERT_EQ(FileSummary::Read(data / "IcePatch2.sum", summary, problem), FileSummary::ReadResult::Read) << problem;
    EXPECT_NE(summary.Find("kept.txt"), nullptr);
    EXPECT_NE(summary.Find("done.txt"), nullptr);
    EXPECT_NE(summary.Find("made"), nullptr);
    EXPECT_EQ(summary.Find("changed.txt"), nullptr);
    EXPECT_EQ(summary.Find("missing.txt"), nullptr);
    EXPECT_EQ(summary.Find("cut.txt"), nullptr);
    EXPECT_FALSE(FileExists(data / "IcePatch2.log"));
    // The two are changed.txt and missing.txt; the line that was cut short is not counted.
    EXPECT_EQ(said, "2 file(s) that an earlier update left unfinished are fetched again.\n");
}

// A run that broke off may have begun any file of its update, logged or not:
// the record of the update under way decides what the summary still says.
TEST(DataDirectoryTest, RepairChecksTheUpdateUnderWay)
{
    const struct
    {
        const char* path;
        // Three contents tell the states apart: "old" and "new" are whole versions, while "ne" is
        // the start of the new one and matches neither checksum.
        const char* onDisk; // nullptr: not there
        bool listedBefore;  // as the old version's
        const char* listedAfter; // "old", "new", or nullptr: left out, to be fetched again
    } cases[] = {
        {"untouched.txt", "old", true, "old"},
        {"arrived.txt", "new", true, "new"},    // whole, the kill came before the log
        {"begun.txt", "ne", true, nullptr},     // being unpacked when the run broke off
        {"emptied.txt", "", true, nullptr},     // opened, nothing written yet
        {"gone.txt", nullptr, true, nullptr},
        {"added.txt", "ne", false, nullptr},
        {"added-whole.txt", "new", false, "new"},
        {"to-come.txt", nullptr, false, nullptr}, // not begun: nothing to say
    };
    TempDir data;
    FileSummary before;
    IcePatch2::LargeFileInfoSeq update;
    for (const auto& c : cases)
    {
        if (c.onDisk)
            data.Write(c.path, c.onDisk);
        if (c.listedBefore)
            before.Add(Listed(c.path, "old"));
        // Each file is part of the update, even the one still at its old version, so the record
        // alone does not say how far the run got.
        update.push_back(Listed(c.path, "new"));
    }
    ASSERT_TRUE(before.Save(data / "IcePatch2.sum"));
    std::string error;
    // The entries are pointers into update, so they are taken only after it is filled: a later
    // push_back could move its elements. It also has to outlive them.
    FileSummary::Entries writes;
    for (const IcePatch2::LargeFileInfo& info : update)
        writes.push_back(&info);
    ASSERT_TRUE(PendingInstall(data.Path()).Record(Ice::ByteSeq(20, 0x33), writes, nullptr, error)) << error;

    testing::internal::CaptureStderr();
    DataDirectory(data.Path()).Repair();
    const std::string said = testing::internal::GetCapturedStderr();

    FileSummary after;
    std::string problem;
    ASSERT_EQ(FileSummary::Read(data / "IcePatch2.sum", after, problem), FileSummary::ReadResult::Read) << problem;
    for (const auto& c : cases)
    {
        const IcePatch2::LargeFileInfo* listed = after.Find(c.path);
        if (!c.listedAfter)
            EXPECT_EQ(listed, nullptr) << c.path;
        else
            EXPECT_TRUE(listed && FileSummary::Same(*listed, Listed(c.path, c.listedAfter))) << c.path;
    }
    // The four are begun.txt, emptied.txt, gone.txt and added.txt. to-come.txt has no entry
    // afterwards either, but it was neither listed before nor on the disk, so it does not count as
    // unfinished.
    EXPECT_EQ(said, "4 file(s) that an earlier update left unfinished are fetched again.\n");
    EXPECT_TRUE(PendingInstall(data.Path()).Exists()) << "the record is the run's to drop";
}
} // namespace
