/*
 * Gives tests a directory of their own and small helpers to fill and inspect it. Write() and the
 * constructor throw on failure, while ReadFile() and ListDirectory() return empty results, so
 * callers can poll for files that are not there yet.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/launcher-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    // Resolves symbolic links in the base, so Path() matches what a process started there reports
    // as its working directory.
    m_path = fs::canonical(pattern).string();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::operator/(const std::string& relative) const
{
    return m_path + "/" + relative;
}

void TempDir::Write(const std::string& relative, const std::string& content) const
{
    const fs::path target = fs::path(m_path) / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& path)
{
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

// The C++ standard fixes mt19937's sequence, so a seed gives the same bytes on every platform.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::vector<std::string> ListDirectory(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// `dir` also ends up holding "target", which the result does not list. Names that already exist
// make the links, pipe or folder fail, so use a fresh directory.
std::vector<EntryOfAKind> MakeEntriesOfEveryKind(const TempDir& dir, const std::string& large)
{
    dir.Write("large", large);
    dir.Write("empty", "");
    dir.Write("target", "elsewhere");
    if (symlink((dir / "target").c_str(), (dir / "link").c_str()) != 0 ||
        mkfifo((dir / "pipe").c_str(), 0600) != 0 || mkdir((dir / "folder").c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the entries of every kind in " + dir.Path());
    return {
        {"large", true, large}, {"empty", true, ""},   {"link", false, ""},
        {"pipe", false, ""},    {"folder", false, ""}, {"missing", false, ""},
    };
}
