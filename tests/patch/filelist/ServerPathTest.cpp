/*
 * Runs the path helpers of ServerPath over literal inputs, mostly tables whose rows pair an input
 * with the expected answer. Leaving the data directory and being a name Windows can hold are
 * separate questions here: `a/./b` passes the first and fails the second. The tests share no
 * state, and a failing row prints its input while the rows after it still run, since EXPECT does
 * not end a test.
 */
#include "patch/filelist/ServerPath.h"

#include <gtest/gtest.h>

TEST(ServerPath, RefusesPathsThatLeaveTheDataDirectory)
{
    // `..` counts only as a whole component, so `..hidden/x` and `a/b..` pass. `a/..` is refused
    // although it climbs no higher than where it started.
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
    // A trailing slash leaves an empty last component; the result is not `dir`.
    EXPECT_EQ(ServerPath::Basename("dir/"), "");
}

TEST(ServerPath, WindowsCannotHoldEveryName)
{
    // A device name is refused in either case, with an extension, and as a folder in the middle of
    // a path. The digit matters: COM1 and com9.log are devices, COM10 and LPT0.txt are not. The
    // bytes \xc2\xb9 are a superscript one in UTF-8, which Windows takes for a digit there.
    const struct
    {
        const char* path;
        bool holds;
    } cases[] = {
        {"up.bat", true},
        {".", true},
        {"data/level1.pak", true},
        {"Console/conversation.txt", true}, // a device name only as the whole stem
        {"connect.dat", true},
        {"COM10", true},
        {"LPT0.txt", true},
        {"data/LAUNCH~1.PEN", true}, // short names are resolved beside the launcher's files only
        {"my~file.txt", true},
        {"数据/文件.txt", true},
        {"CON", false},
        {"con", false},
        {"nul.dat", false},
        {"NUL.tar.gz", false},
        {"aux .txt", false},
        {"Data/aux/x", false},
        {"COM1", false},
        {"com9.log", false},
        {"LPT1", false},
        {"COM\xc2\xb9", false},
        {"CONIN$", false},
        {"a.", false},
        {"dir./x", false},
        {"b ", false},
        {"a.txt:evil", false},
        {"Data/C:x", false},
        {"what?.txt", false},
        {"star*", false},
        {"a<b>", false},
        {"pipe|", false},
        {"quote\"", false},
        {"tab\there", false},
        {"a//b", false},
        {"a/./b", false},
        {"dir/", false},
        {"LAUNCH~1.PEN", false},
        {"ICEPAT~1.SUM", false},
        {"ICEPA~12", false},
    };
    // WindowsProblem answers with a text that is empty when the name can be held, hence the
    // comparison of emptiness with the flag.
    for (const auto& c : cases)
        EXPECT_EQ(ServerPath::WindowsProblem(c.path).empty(), c.holds) << '"' << c.path << '"';
}

TEST(ServerPath, WindowsCaseAsNtfsCompares)
{
    const struct
    {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Data/A.txt", "data/a.txt", true},
        {"UP.BAT", "up.bat", true},
        {"Été", "éTÉ", true},
        {"αβ", "ΑΒ", true},
        {"данные", "ДАННЫЕ", true},
        {"łódź", "ŁÓDŹ", true},
        {"ａ", "Ａ", true}, // full-width
        {"a.txt", "a.txt ", false},
        {"数据", "数据", true},
        {"straße", "STRASSE", false}, // no expansion: NTFS maps one character to one
        {"\xff\xfe", "\xff\xfe", true},                            // not UTF-8: as it is
    };
    // Both names are folded before they are compared, so no row depends on whether the folding
    // goes to upper or lower case.
    for (const auto& c : cases)
        EXPECT_EQ(ServerPath::WindowsCase(c.a) == ServerPath::WindowsCase(c.b), c.same) << c.a << " / " << c.b;
}
