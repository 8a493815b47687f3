// The Windows file of the platform layer cannot run here, but it must keep
// compiling for Windows (mingw-w64, warnings as errors).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

TEST(WindowsLayer, CompilesWithMingw)
{
    if (std::system("command -v i686-w64-mingw32-g++ >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "i686-w64-mingw32-g++ is not installed";
    const std::string command =
        std::string("bash '") + TEST_SOURCE_DIR + "/../scripts/check-windows.sh' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
