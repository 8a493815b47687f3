// The update script runs only when it is the file the patch server published.
#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "patch/run/UpdateScriptCheck.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace
{
using Result = UpdateScriptCheck::Result;

// A data directory summarised by the real icepatch2calc, as the server side
// publishes it; the client's summary after a run has the same lines.
void Publish(const std::string& dir)
{
    // Needs icepatch2calc on the PATH. The single quotes keep a directory with spaces as one
    // argument.
    ASSERT_EQ(std::system(("icepatch2calc '" + dir + "' >/dev/null 2>&1").c_str()), 0);
}

TEST(UpdateScriptCheck, ChecksumMatchesThePatchServers)
{
    TempDir data;
    data.Write("up.bat", "echo hello\n");
    // An empty file in a subfolder covers two edge cases: no content to sum, and a listed path
    // that has a folder in it.
    data.Write("sub/tool.sh", "");
    Publish(data.Path());
    const std::string summary = ReadFile(data / "IcePatch2.sum");
    // The tabs on both sides make the whole checksum field match, not just its beginning. Of gets
    // the file's location and also its path relative to the data directory, the form the summary
    // lists.
    EXPECT_NE(summary.find("up.bat\t" + FileSummary::Hex(FileChecksum::Of(data / "up.bat", "up.bat")) + "\t"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("sub/tool.sh\t" + FileSummary::Hex(FileChecksum::Of(data / "sub/tool.sh", "sub/tool.sh")) + "\t"),
              std::string::npos)
        << summary;
}

// Every row starts from the same correctly published folder, and arrange then spoils at most one
// thing.
TEST(UpdateScriptCheck, OnlyThePublishedScriptPasses)
{
    const struct
    {
        const char* name;
        void (*arrange)(const TempDir& work);
        // Relative to the work folder. The script checked is update/up.bat in every row.
        const char* dataDir;
        Result expected;
    } cases[] = {
        {"published", [](const TempDir&) {}, "update", Result::Published},
        {"changed after publishing",
         [](const TempDir& work) { work.Write("update/up.bat", "rm -rf ~\n"); }, "update", Result::Mismatch},
        {"not listed",
         [](const TempDir& work) {
             // The summary stays well formed but lists another file, unlike the next row, where
             // there is no summary at all.
             work.Write("update/IcePatch2.sum", "readme.txt\t0000000000000000000000000000000000000000\t1\t0\n");
         },
         "update", Result::NotPublished},
        {"no summary", [](const TempDir& work) { fs::remove(work / "update/IcePatch2.sum"); }, "update",
         Result::NotPublished},
        {"missing", [](const TempDir& work) { fs::remove(work / "update/up.bat"); }, "update", Result::Missing},
        {"a link to a published file",
         [](const TempDir& work) {
             // The link leads to the very bytes that were published, inside the data directory,
             // and is still refused: matching content is not enough.
             fs::rename(work / "update/up.bat", work / "update/real.bat");
             fs::create_symlink("real.bat", work / "update/up.bat");
         },
         "update", Result::OutsideData},
        {"a directory",
         [](const TempDir& work) {
             // The file has to go first, since a directory cannot be created under a name already
             // taken.
             fs::remove(work / "update/up.bat");
             fs::create_directory(work / "update/up.bat");
         },
         "update", Result::OutsideData},
        {"outside the data directory", [](const TempDir&) {}, "update/sub", Result::OutsideData},
    };

    for (const auto& c : cases)
    {
        TempDir work;
        work.Write("update/up.bat", "echo hello\n");
        work.Write("update/sub/other.txt", "x");
        Publish(work / "update");
        // Must run between Publish and Load: earlier, the changed script would be summed as the
        // published one; later, a replaced or removed summary would go unnoticed.
        c.arrange(work);
        const FileSummary published = FileSummary::Load(FileSummary::PathIn(work / "update"));
        EXPECT_EQ(UpdateScriptCheck::Check(work / "update/up.bat", work / c.dataDir, published), c.expected)
            << c.name;
    }
}
} // namespace
