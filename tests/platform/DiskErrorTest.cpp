// What a failure's text says of the disk: the C library's words for each
// error, found inside the longer messages the launcher and the patch
// library make of them.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using platform::DiskError;

namespace
{

const char* Name(DiskError kind)
{
    switch (kind)
    {
    case DiskError::Full:
        return "Full";
    case DiskError::NotWritable:
        return "NotWritable";
    case DiskError::Other:
        return "Other";
    }
    return "?";
}

} // namespace

TEST(DiskError, EachErrorInsideALongerMessage)
{
    const struct
    {
        const char* what;
        int error;
        DiskError kind;
    } cases[] = {
        {"ENOSPC", ENOSPC, DiskError::Full},
#ifdef EDQUOT
        {"EDQUOT", EDQUOT, DiskError::Full},
#endif
        {"EFBIG", EFBIG, DiskError::Full},
        {"EACCES", EACCES, DiskError::NotWritable},
        {"EROFS", EROFS, DiskError::NotWritable},
        {"EPERM", EPERM, DiskError::NotWritable},
        {"ENOTDIR", ENOTDIR, DiskError::NotWritable},
        {"ENOENT", ENOENT, DiskError::Other},
        {"EIO", EIO, DiskError::Other},
        {"EINTR", EINTR, DiskError::Other},
    };
    for (const auto& c : cases)
    {
        const std::string words = std::strerror(c.error);
        // As the launcher words its own failures, and as the library
        // reports them: a separator first, over two lines.
        const std::string messages[] = {
            "cannot flush `update/data' to the disk: " + words,
            ":\ncannot write `update/levels/1.pak': " + words + "\n(while unpacking)",
            words,
        };
        for (const std::string& message : messages)
            EXPECT_STREQ(Name(platform::KindOfError(message)), Name(c.kind)) << c.what << " in: " << message;
    }
}

TEST(DiskError, TextsWithoutAnErrorAreOther)
{
    for (const char* text : {"", "the patch server published a new version during the update",
                             "cannot write `update/x': system error 5"})
        EXPECT_STREQ(Name(platform::KindOfError(text)), "Other") << text;
}

TEST(DiskError, AFullDiskWinsOverARefusal)
{
    const std::string text = std::string("cannot write `a': ") + std::strerror(EACCES) + "; cannot write `b': " +
                             std::strerror(ENOSPC);
    EXPECT_STREQ(Name(platform::KindOfError(text)), "Full");
}
