/*
 * Checks which paths stay inside the data directory and what counts as a last component.
 */
#include "patch/filelist/ServerPath.h"

#include <gtest/gtest.h>

TEST(ServerPath, RefusesPathsThatLeaveTheDataDirectory)
{
    // A path is judged by its form on every system: a/.. is refused although it ends at the data
    // directory itself, and ..hidden passes because only a whole component of two dots climbs.
    const struct
    {
        const char* path;
        bool safe;
    } cases[] = {
        {"up.bat", true},
        {"bin/game.exe", true},
        {"a/./b", true},
        {"..hidden/x", true},
        {"a/b..", true},
        {"", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"/etc/passwd", false},
        {"a\\..\\x", false},
        {"C:/Windows/x", false},
        {"c:x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerPath::IsSafe(c.path), c.safe) << '"' << c.path << '"';
}

TEST(ServerPath, BasenameIsTheLastComponent)
{
    EXPECT_EQ(ServerPath::Basename("a/b/c.txt"), "c.txt");
    EXPECT_EQ(ServerPath::Basename("c.txt"), "c.txt");
    EXPECT_EQ(ServerPath::Basename("dir/"), "");
}
