// Files in memory: a view reads regular files only, never through a link;
// a file built through a mapping replaces its target in one rename, or
// leaves nothing behind; a disk without room for it says so, before the
// writes or while they go on, and never ends the process.
#include "platform/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::string Viewed(const platform::FileView& view)
{
    return std::string(reinterpret_cast<const char*>(view.Data()), view.Size());
}

mode_t Mode(const std::string& path)
{
    struct stat status{};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}
} // namespace

TEST(FileView, MapsRegularFilesOnly)
{
    TempDir dir;
    const std::string large = RandomBytes(300 * 1024, 3);
    for (const auto& c : MakeEntriesOfEveryKind(dir, large))
    {
        platform::FileView view;
        std::string error;
        EXPECT_EQ(view.Open(dir / c.name, error), c.regular) << c.name << ": " << error;
        EXPECT_TRUE(Viewed(view) == c.bytes) << c.name;
        EXPECT_EQ(error.empty(), c.regular) << c.name << ": " << error;
    }
}

TEST(FileBuild, ReplacesItsTargetOrLeavesNothing)
{
    TempDir dir;
    dir.Write("game.pak", "old");
    chmod((dir / "game.pak").c_str(), 0640);
    // A link standing where the new file goes is replaced, not followed.
    dir.Write("elsewhere", "the player's own");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "game.pak.bz2").c_str()), 0);
    const std::string content = RandomBytes(100 * 1024, 4);
    {
        platform::FileBuild build;
        std::string error;
        ASSERT_TRUE(build.Create(dir / "game.pak.bz2", content.size(), error)) << error;
        ASSERT_EQ(build.Size(), content.size());
        build.Prepare(0, content.size()); // a hint: the result is no matter
        ASSERT_TRUE(build.Write([&] { std::memcpy(build.Data(), content.data(), content.size()); }, error)) << error;
        ASSERT_TRUE(build.Commit(dir / "game.pak", true, error)) << error;
    }
    EXPECT_TRUE(ReadFile(dir / "game.pak") == content);
    EXPECT_EQ(Mode(dir / "game.pak"), 0740u) << "the old file's permissions, with the executable flag";
    EXPECT_FALSE(FileExists(dir / "game.pak.bz2"));
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "the player's own");

    // Never committed: nothing stays, the target is as it was.
    {
        platform::FileBuild build;
        std::string error;
        ASSERT_TRUE(build.Create(dir / "game.pak.bz2", 10, error)) << error;
    }
    EXPECT_FALSE(FileExists(dir / "game.pak.bz2"));
    EXPECT_TRUE(ReadFile(dir / "game.pak") == content);
}

// On a file system of its own, 1 MiB (tmpfs, in a mount namespace of a
// child's own: root only). A file larger than the room is refused at once;
// one the disk had room for when it was made, filled up by another while
// it is written, is told as a full disk.
TEST(FileBuild, FullDiskTold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const std::string disk = dir / "disk";
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mkdir(disk.c_str(), 0700) != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        std::string error;
        platform::FileBuild tooLarge;
        if (tooLarge.Create(disk + "/large.bz2", 4 * 1024 * 1024, error) ||
            error.find(std::strerror(ENOSPC)) == std::string::npos)
            _exit(1);
        platform::FileBuild build;
        if (!build.Create(disk + "/pack.bz2", 768 * 1024, error))
            _exit(2);
        // Another writer takes the room meanwhile.
        const int other = open((disk + "/other").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string filler(512 * 1024, 'x');
        if (other < 0 || write(other, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
            _exit(3);
        error.clear();
        const bool written = build.Write([&build] { std::memset(build.Data(), 'y', build.Size()); }, error);
        if (written || error.find(std::strerror(ENOSPC)) == std::string::npos)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a file too large was made; 2: a file that fits was refused; "
                                         "3: the disk could not be filled; 4: the full disk was not told";
}
