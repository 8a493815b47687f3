// A release that Windows cannot install as published is refused before
// anything is written or asked, on every system: what a publisher tries here
// holds for players on Windows. The rows are shared with the Windows
// program's table (tests/data/windows-names.tsv).
#include "PatchRunFixture.h"
#include "support/PatchServer.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
struct NameRow
{
    std::string name;
    std::string named; // what the refusal names
    std::vector<std::string> files;
};

std::vector<NameRow> ReadRows()
{
    std::vector<NameRow> rows;
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/data/windows-names.tsv");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 3)
            rows.push_back({fields[0], fields[1], std::vector<std::string>(fields.begin() + 2, fields.end())});
    }
    return rows;
}

// Every path below `dir` with its content ("" for a folder).
std::map<std::string, std::string> Tree(const std::string& dir)
{
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        tree[fs::relative(entry.path(), dir).generic_string()] =
            entry.is_directory() ? std::string() : ReadFile(entry.path().string());
    return tree;
}

using WindowsNamesTest = PatchRunFixture;

TEST_F(WindowsNamesTest, RefusedBeforeAnythingIsWritten)
{
    const std::vector<NameRow> rows = ReadRows();
    ASSERT_FALSE(rows.empty());
    for (const NameRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove_all(DataDir());
        // A player's folder without a summary: the library checksums it
        // and writes one before it fetches the lists.
        m_work.Write("update/player.sav", "the player's own\n");
        const std::map<std::string, std::string> before = Tree(DataDir());
        PatchServer server;
        server.Add("readme.txt", "an ordinary file beside it\n");
        for (const std::string& file : row.files)
            server.Add(file, "from the server: " + file + "\n");
        server.Start();

        m_progress = RecordingProgress();
        m_progress.agree = true;
        testing::internal::CaptureStderr();
        const PatchRun::Result result = Run(server.Proxy());
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result.outcome, PatchRun::Outcome::Failed);
        EXPECT_EQ(result.failure, PatchRun::Failure::RefusedPath) << result.detail;
        EXPECT_EQ(m_progress.questions, 0);
        EXPECT_EQ(err.rfind("Update failed: ", 0), 0u) << err;
        EXPECT_NE(err.find(row.named), std::string::npos) << err;
        EXPECT_EQ(Tree(DataDir()), before) << "the data directory changed";
    }
}
} // namespace
