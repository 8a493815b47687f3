#include "platform/Platform.h"

#include <gtest/gtest.h>

TEST(CanStart, LooksProgramsUpAsExecWould)
{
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
        {"/etc/hostname", false}, // not executable
        {"/tmp", false},          // a directory
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::CanStart(c.program), c.startable) << '"' << c.program << '"';
}
