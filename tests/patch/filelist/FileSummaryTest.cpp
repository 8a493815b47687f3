// The summary the launcher leaves behind is the server's list: one entry a
// file, whatever the client library appended before.
#include "patch/filelist/FileSummary.h"
#include "platform/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// The checksum is twenty bytes of fill with the first one overwritten, because the first byte of a
// checksum decides the partition an entry belongs to. Entry("up.bat", 0x10, 1, 30) thus gets the
// byte 10 followed by nineteen 01.
IcePatch2::LargeFileInfo Entry(const std::string& path, unsigned char partition, unsigned char fill, long long size)
{
    IcePatch2::LargeFileInfo info;
    info.path = path;
    info.checksum = Ice::ByteSeq(20, fill);
    info.checksum[0] = partition;
    info.size = size;
    info.executable = false;
    return info;
}

// Spells out by hand the line the summary should hold. The flag is a fixed 0 because Entry leaves
// its files non-executable, and the path goes in unescaped, so only names that need no escape fit
// here.
std::string Line(const IcePatch2::LargeFileInfo& info)
{
    return info.path + "\t" + FileSummary::Hex(info.checksum) + "\t" + std::to_string(info.size) + "\t0\n";
}

// The real icepatch2calc writes the reference file, so the tool has to be on the PATH. Read and
// Save must agree with it on order, escapes and folder entries, since the last check compares the
// files byte for byte.
TEST(FileSummaryTest, RoundTripsIcepatch2calc)
{
    TempDir data;
    data.Write("up.bat", "echo hello\n");
    data.Write("sub/level.dat", std::string(5000, 'x'));
    // Names the library escapes: non-ASCII bytes, a tab, a backslash.
    data.Write("sub/caf\xc3\xa9 \t\\.txt", "escaped\n");
    ASSERT_EQ(std::system(("icepatch2calc '" + data.Path() + "' >/dev/null 2>&1").c_str()), 0);
    const std::string written = ReadFile(FileSummary::PathIn(data.Path()));
    // In the file the bytes 0xc3 0xa9 stand as octal escapes, the tab as a backslash and a t, and
    // the backslash doubled. The tab that ends the pattern is a real one, the end of the path
    // field.
    ASSERT_NE(written.find("\\303\\251 \\t\\\\.txt\t"), std::string::npos) << written;

    FileSummary summary;
    std::string problem;
    ASSERT_EQ(FileSummary::Read(FileSummary::PathIn(data.Path()), summary, problem), FileSummary::ReadResult::Read)
        << problem;
    ASSERT_NE(summary.Find("up.bat"), nullptr);
    ASSERT_NE(summary.Find("sub/level.dat"), nullptr);
    ASSERT_NE(summary.Find("sub/caf\xc3\xa9 \t\\.txt"), nullptr);
    // A folder is an entry of its own, told from a file by the size -1.
    EXPECT_EQ(summary.Find("sub")->size, -1);

    TempDir copy;
    ASSERT_TRUE(summary.Save(copy / "IcePatch2.sum"));
    EXPECT_EQ(ReadFile(copy / "IcePatch2.sum"), written);
}

TEST(FileSummaryTest, FetchedPartitionsReplace)
{
    // What the library leaves after two updates of up.bat: the old entries
    // beside the new one, in other partitions.
    const IcePatch2::LargeFileInfo v1 = Entry("up.bat", 0x10, 1, 30);
    const IcePatch2::LargeFileInfo v2 = Entry("up.bat", 0x20, 2, 31);
    const IcePatch2::LargeFileInfo v3 = Entry("up.bat", 0x30, 3, 32);
    const IcePatch2::LargeFileInfo readme = Entry("readme.txt", 0x40, 4, 10);
    const IcePatch2::LargeFileInfo dropped = Entry("old.dat", 0x10, 5, 10);
    TempDir data;
    // The last line has no fields at all. Load has to pass over it and keep the entries around it,
    // where Read would call the whole file damaged.
    data.Write("IcePatch2.sum", Line(readme) + Line(v1) + Line(dropped) + Line(v2) + Line(v3) + "broken line\n");

    FileSummary summary = FileSummary::Load(data / "IcePatch2.sum");
    // The server's version 3: the partitions that differed from the local
    // ones, with v3's script and without old.dat.
    summary.ReplacePartitions({{0x10, {}}, {0x20, {}}, {0x30, {v3}}});
    ASSERT_TRUE(summary.Save(data / "IcePatch2.sum"));

    // Partitions 0x10 and 0x20 came back empty, so v1, old.dat and v2 are gone, and 0x30 holds v3
    // alone. Partition 0x40 was not named in the replacement, so readme.txt stays as it was.
    EXPECT_EQ(ReadFile(data / "IcePatch2.sum"), Line(readme) + Line(v3));
    EXPECT_EQ(FileSummary::Load(data / "IcePatch2.sum").Size(), 2u);
}

// What the library reads without a thought and would crash on, or throw
// from deep inside, is found here first.
TEST(FileSummaryTest, ReadsOnlyWhatTheLibraryCanReadSafely)
{
    const std::string good = "readme.txt\t" + std::string(40, 'a') + "\t12\t0\n";
    const std::string hex = std::string(40, 'b');
    // A backslash and a drive letter lead out of the folder only where the
    // system takes them for parts of a path.
    const char* const outsideOnWindows = platform::UsesWindowsPaths() ? "a path outside the data directory" : nullptr;
    const struct
    {
        const char* name;
        // A std::string and not a C string, because one case holds a NUL byte. That case gives its
        // length, 12, or the text would end after "read".
        std::string content;
        // Otherwise a part of the expected message, looked up with find. "a line of 5242"
        // therefore matches the 5242926 bytes of the long line without spelling out the whole
        // number.
        const char* problem; // nullptr: read
    } cases[] = {
        {"lines as the library writes them", good + "sub\t" + hex + "\t-1\t0\nrun.sh\t" + hex + "\t7\t1\n", nullptr},
        {"an empty file", "", nullptr},
        {"line ends of Windows", "readme.txt\t" + hex + "\t12\t0\r\n", nullptr},
        {"an empty checksum", "readme.txt\t\t12\t0\n", "line 1: a checksum that is not 40 hex digits"},
        {"a short checksum", "readme.txt\t" + std::string(39, 'a') + "\t12\t0\n", "not 40 hex digits"},
        {"a long checksum", good + "readme.txt\t" + std::string(42, 'a') + "\t12\t0\n",
         "line 2: a checksum that is not 40 hex digits"},
        {"a checksum that is not hex", "readme.txt\t" + std::string(40, 'g') + "\t12\t0\n", "not 40 hex digits"},
        {"a NUL byte", std::string("read\0me.txt\t", 12) + hex + "\t12\t0\n", "line 1: a NUL byte"},
        {"cut after a path", good + "readme.txt\t", "line 2: cut short"},
        {"cut in a checksum", good + "readme.txt\t" + hex.substr(0, 10), "line 2: cut short"},
        {"a bad escape", "bad\\x\t" + hex + "\t12\t0\n", "line 1: a bad escape in a path"},
        {"a path that climbs out", "../outside\t" + hex + "\t12\t0\n", "a path outside the data directory"},
        {"an absolute path", "/etc/passwd\t" + hex + "\t12\t0\n", "a path outside the data directory"},
        {"an empty path", "\t" + hex + "\t12\t0\n", "a path outside the data directory"},
        {"a local name with a backslash", "back\\\\slash\t" + hex + "\t12\t0\n", outsideOnWindows},
        {"a name climbing out with a backslash", "..\\\\x\t" + hex + "\t12\t0\n", outsideOnWindows},
        {"a name with a drive letter", "C:x\t" + hex + "\t12\t0\n", outsideOnWindows},
        {"a name with a drive and a backslash", "c:\\\\x\t" + hex + "\t12\t0\n", outsideOnWindows},
        {"a size that is no number", "readme.txt\t" + hex + "\ttwelve\t0\n", "a size that is not a number"},
        {"a size below -1", "readme.txt\t" + hex + "\t-2\t0\n", "a size that is not a number of -1 or more"},
        {"a flag of 2", "readme.txt\t" + hex + "\t12\t2\n", "a flag that is neither 0 nor 1"},
        {"three fields", "readme.txt\t" + hex + "\t12\n", "not four fields"},
        {"five fields", "readme.txt\t" + hex + "\t12\t0\t0\n", "not four fields"},
        {"a 5 MB line", std::string(5 * 1024 * 1024, 'p') + "\t" + hex + "\t12\t0\n", "line 1: a line of 5242"},
    };
    // Each case gets a fresh folder and a fresh summary, so nothing read in one case can carry
    // over into the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir data;
        data.Write("IcePatch2.sum", c.content);
        FileSummary summary;
        std::string problem;
        const FileSummary::ReadResult read = FileSummary::Read(data / "IcePatch2.sum", summary, problem);
        if (!c.problem)
        {
            EXPECT_EQ(read, FileSummary::ReadResult::Read) << problem;
            continue;
        }
        EXPECT_EQ(read, FileSummary::ReadResult::Damaged);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// A log the library was stopped in the middle of: its whole lines count.
TEST(FileSummaryTest, LogCutShortKeepsItsWholeLines)
{
    const std::string hex = std::string(40, 'c');
    TempDir data;
    // The third entry stops after seven hex digits and has no line end. In a summary the same cut
    // makes the file damaged; in a log the tail is dropped and the result is still Read, with two
    // entries.
    data.Write("IcePatch2.log", "+a.txt\t" + hex + "\t3\t0\n-b.txt\t" + hex + "\t3\t0\n+c.txt\t" + hex.substr(0, 7));
    std::vector<FileSummary::LogEntry> entries;
    std::string problem;
    ASSERT_EQ(FileSummary::ReadLog(data / "IcePatch2.log", entries, problem), FileSummary::ReadResult::Read) << problem;
    ASSERT_EQ(entries.size(), 2u);
    // The sign before the path sets this flag: + for a file written, - for one removed.
    EXPECT_TRUE(entries[0].written);
    EXPECT_EQ(entries[0].info.path, "a.txt");
    EXPECT_FALSE(entries[1].written);

    // Here the line is whole but begins with neither + nor -. That is damage and not a cut, so the
    // log is refused.
    data.Write("IcePatch2.log", "*a.txt\t" + hex + "\t3\t0\n");
    EXPECT_EQ(FileSummary::ReadLog(data / "IcePatch2.log", entries, problem), FileSummary::ReadResult::Damaged);
}

TEST(FileSummaryTest, UnwritableKeepsOld)
{
    TempDir data;
    data.Write("IcePatch2.sum", "kept\n");
    FileSummary summary;
    // The partition number 1 matches the first checksum byte that Entry sets, as it must for the
    // entry to belong there.
    summary.ReplacePartitions({{1, {Entry("a", 1, 1, 1)}}});
    // The folder missing-dir does not exist, so the file cannot be created, and Save has to tell
    // its caller by returning false.
    EXPECT_FALSE(summary.Save(data / "missing-dir/IcePatch2.sum"));
    EXPECT_EQ(ReadFile(data / "IcePatch2.sum"), "kept\n");
}
} // namespace
