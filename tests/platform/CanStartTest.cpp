/*
 * Runs a table of program names through platform::CanStart: absolute paths, names without a slash,
 * the empty name, a plain file and a directory.
 */
#include "platform/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

TEST(CanStart, LooksProgramsUpAsExecWould)
{
    TempDir dir;
    dir.Write("readme.txt", "not a program\n"); // no execute bit
    // A named string, because the table keeps only its c_str() pointer, which must stay valid
    // through the loop.
    const std::string notExecutable = dir / "readme.txt";
    const struct
    {
        const char* program;
        bool startable;
    } cases[] = {
        {"/bin/sh", true},
        {"sh", true}, // found along PATH
        {SAMPLE_APP_BINARY, true},
        {"", false},
        {"/nonexistent/game", false},
        {"no-such-program-anywhere", false},
        {notExecutable.c_str(), false},
        {"/tmp", false},          // a directory
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::CanStart(c.program), c.startable) << '"' << c.program << '"';
}
