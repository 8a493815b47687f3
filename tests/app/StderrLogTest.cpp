/*
 * Writes to std::cerr while a StderrLog is alive and checks both places the text ends up: the
 * captured stderr, unchanged, and the log file, where a time stamp precedes each line. One test
 * covers lines written before the data directory exists, the other the size bound and the older
 * file. Each log lives in an inner block, so it is destroyed before the capture ends and the files
 * are read.
 */
#include "app/StderrLog.h"

#include "patch/filelist/FileSummary.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StderrLogTest, EveryLineGoesToStderrAndStampedToTheLogOnceTheDataDirectoryExists)
{
    TempDir work;
    const std::string dataDir = work / "update";
    testing::internal::CaptureStderr();
    {
        StderrLog log;
        std::cerr << "before the directory is known" << std::endl;
        log.SetDataDirectory(dataDir);
        std::cerr << "before it exists " << 42 << '\n';
        fs::create_directory(dataDir);
        // The last piece has no line break; the log is expected to stamp it and end it with one.
        std::cerr << "after" << std::endl << "unfinished";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "before the directory is known\nbefore it exists 42\nafter\nunfinished");

    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    EXPECT_TRUE(std::regex_match(ReadFile(FileSummary::LauncherLogPathIn(dataDir)),
                                 std::regex(stamp + "launcher " LAUNCHER_VERSION " starts\n" + stamp +
                                            "before the directory is known\n" + stamp + "before it exists 42\n" +
                                            stamp + "after\n" + stamp + "unfinished\n")))
        << ReadFile(FileSummary::LauncherLogPathIn(dataDir));
}

TEST(StderrLogTest, BoundedWithOneOlderFile)
{
    TempDir work;
    const std::string dataDir = work / "update";
    fs::create_directory(dataDir);
    const std::string line(999, 'x'); // 1000 bytes with the line break, 1020 stamped
    testing::internal::CaptureStderr();
    {
        StderrLog log;
        log.SetDataDirectory(dataDir);
        for (int i = 0; i < 2500; ++i)
            std::cerr << (i == 100 ? std::string(999, 'y') : line) << '\n';
    }
    testing::internal::GetCapturedStderr();

    const std::string current = FileSummary::LauncherLogPathIn(dataDir);
    const std::string older = FileSummary::OlderLauncherLogPathIn(dataDir);
    ASSERT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(current), StderrLog::kMaxBytes);
    EXPECT_LE(fs::file_size(older), StderrLog::kMaxBytes);
    // A file is full once the next 1020-byte line would pass the bound, so it ends less than 1020
    // bytes short of it.
    EXPECT_GT(fs::file_size(older), StderrLog::kMaxBytes - 1100);
    // 2,500 lines need three files: the first was dropped, the newest lines are kept.
    EXPECT_EQ(ReadFile(older).find('y'), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dataDir), fs::directory_iterator()), 2);
    const std::string last = ReadFile(current);
    // The last 1000 bytes are one line without its 20-byte stamp.
    EXPECT_EQ(last.substr(last.size() - 1000), line + "\n");
}
} // namespace
