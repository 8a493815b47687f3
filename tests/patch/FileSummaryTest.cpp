// The summary the launcher leaves behind is the server's list: one entry a
// file, whatever the client library appended before.
#include "patch/FileSummary.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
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

std::string Line(const IcePatch2::LargeFileInfo& info)
{
    return info.path + "\t" + FileSummary::Hex(info.checksum) + "\t" + std::to_string(info.size) + "\t0\n";
}

TEST(FileSummaryTest, RoundTripsIcepatch2calc)
{
    TempDir data;
    data.Write("up.bat", "echo hello\n");
    data.Write("sub/level.dat", std::string(5000, 'x'));
    ASSERT_EQ(std::system(("icepatch2calc '" + data.Path() + "' >/dev/null 2>&1").c_str()), 0);
    const std::string written = ReadFile(FileSummary::PathIn(data.Path()));

    const FileSummary summary = FileSummary::Load(FileSummary::PathIn(data.Path()));
    ASSERT_NE(summary.Find("up.bat"), nullptr);
    ASSERT_NE(summary.Find("sub/level.dat"), nullptr);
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
    data.Write("IcePatch2.sum", Line(readme) + Line(v1) + Line(dropped) + Line(v2) + Line(v3) + "broken line\n");

    FileSummary summary = FileSummary::Load(data / "IcePatch2.sum");
    // The server's version 3: the partitions that differed from the local
    // ones, with v3's script and without old.dat.
    summary.ReplacePartitions({{0x10, {}}, {0x20, {}}, {0x30, {v3}}});
    ASSERT_TRUE(summary.Save(data / "IcePatch2.sum"));

    EXPECT_EQ(ReadFile(data / "IcePatch2.sum"), Line(readme) + Line(v3));
    EXPECT_EQ(FileSummary::Load(data / "IcePatch2.sum").Size(), 2u);
}

TEST(FileSummaryTest, UnwritableKeepsOld)
{
    TempDir data;
    data.Write("IcePatch2.sum", "kept\n");
    FileSummary summary;
    summary.ReplacePartitions({{1, {Entry("a", 1, 1, 1)}}});
    EXPECT_FALSE(summary.Save(data / "missing-dir/IcePatch2.sum"));
    EXPECT_EQ(ReadFile(data / "IcePatch2.sum"), "kept\n");
}
} // namespace
