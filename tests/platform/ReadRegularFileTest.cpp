// Reading a file for its checksum: regular files only, never through a link,
// and never held up by a pipe put where a file was expected.
#include "platform/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReadRegularFile, ReadsFilesOnly)
{
    TempDir dir;
    const std::string large = RandomBytes(200 * 1024, 7); // more than one read
    for (const auto& c : MakeEntriesOfEveryKind(dir, large))
    {
        std::string bytes;
        const bool read = platform::ReadRegularFile(dir / c.name, [&bytes](const unsigned char* b, std::size_t size) {
            bytes.append(reinterpret_cast<const char*>(b), size);
        });
        EXPECT_EQ(read, c.regular) << c.name;
        EXPECT_TRUE(bytes == c.bytes) << c.name << ": " << bytes.size() << " bytes";
    }
}
