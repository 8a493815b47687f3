#include "patch/filelist/CaseClashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CaseClashes, TwoNamesForOneFile)
{
    const struct
    {
        const char* name;
        std::vector<std::string> paths;
        bool clash;
    } cases[] = {
        {"none", {"readme.txt", "data", "data/a.txt", "data/b.txt"}, false},
        {"the same path once", {"a.txt"}, false},
        {"letter case", {"readme.txt", "Data/A.txt", "b.txt", "data/a.txt"}, true},
        {"beyond ASCII", {"Été.txt", "x", "été.TXT"}, true},
        {"a blank is no case", {"a.txt", "a .txt"}, false},
    };
    for (const auto& c : cases)
    {
        CaseClashes clashes;
        for (const std::string& path : c.paths)
            clashes.Add(path);
        std::pair<const std::string*, const std::string*> clash;
        EXPECT_EQ(clashes.FirstClash(clash), c.clash) << c.name;
        if (c.clash)
        {
            EXPECT_NE(*clash.first, *clash.second) << c.name;
        }
    }
}

TEST(CaseClashes, FindsAnotherPathOnly)
{
    const std::vector<std::string> paths = {"Data", "Data/A.txt", "up.bat"};
    CaseClashes clashes;
    for (const std::string& path : paths)
        clashes.Add(path);
    ASSERT_NE(clashes.Find("data/a.txt"), nullptr);
    EXPECT_EQ(*clashes.Find("data/a.txt"), "Data/A.txt");
    EXPECT_EQ(*clashes.Find("UP.BAT"), "up.bat");
    EXPECT_EQ(clashes.Find("Data/A.txt"), nullptr) << "a path is no clash of its own";
    EXPECT_EQ(clashes.Find("data/b.txt"), nullptr);
}
