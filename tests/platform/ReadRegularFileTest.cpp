// Reading a file for its checksum: regular files only, never through a link,
// and never held up by a pipe put where a file was expected.
#include "platform/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

TEST(ReadRegularFile, ReadsFilesOnly)
{
    TempDir dir;
    const std::string large = RandomBytes(200 * 1024, 7); // more than one read
    dir.Write("large", large);
    dir.Write("empty", "");
    dir.Write("target", "elsewhere");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);

    const struct
    {
        const char* name;
        bool read;
        std::string bytes;
    } cases[] = {
        {"large", true, large},
        {"empty", true, ""},
        {"link", false, ""},
        {"pipe", false, ""},
        {"folder", false, ""},
        {"missing", false, ""},
    };
    for (const auto& c : cases)
    {
        std::string bytes;
        const bool read = platform::ReadRegularFile(dir / c.name, [&bytes](const unsigned char* b, std::size_t size) {
            bytes.append(reinterpret_cast<const char*>(b), size);
        });
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_TRUE(bytes == c.bytes) << c.name << ": " << bytes.size() << " bytes";
    }
}
