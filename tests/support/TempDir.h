// A fresh directory under $TMPDIR, removed with everything in it on
// destruction.
#ifndef LAUNCHER_TESTS_TEMPDIR_H
#define LAUNCHER_TESTS_TEMPDIR_H

#include <string>
#include <vector>

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path() + "/" + relative
    std::string operator/(const std::string& relative) const;

    // Writes `content` to Path()/relative, creating parent directories.
    void Write(const std::string& relative, const std::string& content) const;

private:
    std::string m_path;
};

// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The names in `dir` (without "." and ".."), sorted; empty when unreadable.
std::vector<std::string> ListDirectory(const std::string& dir);

// `size` bytes that do not compress, the same for the same seed.
std::string RandomBytes(size_t size, unsigned seed);

// An entry of each kind a data directory may hold, made in `dir`: "large"
// (holding `large`), "empty", "link" (to "target"), "pipe", "folder"; and
// "missing", which is not there. Whether each is a regular file, and what it
// holds then.
struct EntryOfAKind
{
    const char* name;
    bool regular;
    std::string bytes;
};
std::vector<EntryOfAKind> MakeEntriesOfEveryKind(const TempDir& dir, const std::string& large);

#endif
