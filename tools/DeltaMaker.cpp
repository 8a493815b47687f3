/*
 * Writes into a new release folder a zstd delta for files that changed since an old one, each
 * compressed against the old file at the same path. Run collects the paths, makes or keeps one
 * delta per changed file while gathering the checksums the folder holds, then drops deltas leading
 * to none of them and has the folder listed again. That order matters: pruning needs the complete
 * checksums, and listing comes last to describe the folder as it ends up. A failure returns at
 * once, leaving deltas already finished in place for the next run to keep.
 */
#include "tools/DeltaMaker.h"

#include "patch/filelist/DeltaFiles.h"
#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/release/ReleaseManifest.h"
#include "platform/Platform.h"
#include "tools/Icepatch2Calc.h"

#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

// The limit holds for the old and the new file alike, so together they reach at most 2^31 bytes,
// which is exactly the largest window WindowLogFor can give.
const std::uint64_t DeltaMaker::kMaxSize = 1024ULL * 1024 * 1024;

namespace
{
const char* const kTool = "launcher-sign: ";

int Fail(const std::string& message)
{
    std::cerr << kTool << message << std::endl;
    return 1;
}

// The suffixes icepatch2calc never lists (its compressed copies, and
// IcePatch's old checksums).
bool IsCalcsOwn(const std::string& name)
{
    for (const char* suffix : {".bz2", ".bz2temp", ".md5", ".tot"})
    {
        const std::string tail(suffix);
        // The name must be longer than the suffix: "a.md5" matches, a file named just ".md5" does
        // not.
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

// The smallest window log that reaches from a file's end back to the start
// of its prefix.
int WindowLogFor(std::uint64_t bytes)
{
    // zstd's bounds on a 64-bit system; the players' launchers are 64-bit.
    const int kLeast = 10;
    const int kMost = 31;
    int log = kLeast;
    // For example 1000 bytes stay at 10, since 2^10 is 1024, while 1025 bytes need 11.
    while (log < kMost && (1ULL << log) < bytes)
        ++log;
    return log;
}

// Symbolic links are not followed, so a link to a file counts as not regular. The size means
// something only when this returns true.
bool IsRegular(const fs::path& path, std::uintmax_t& size)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status))
        return false;
    size = fs::file_size(path, error);
    return !error;
}
} // namespace

DeltaMaker::DeltaMaker(const std::string& oldDir, const std::string& newDir, const Options& options)
    : m_old(oldDir), m_new(newDir), m_options(options)
{
}

int DeltaMaker::Run()
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(m_old, error)))
        return Fail(m_old + " is not a folder");
    if (!fs::is_directory(fs::symlink_status(m_new, error)))
        return Fail(m_new + " is not a folder");
    // Compares the folders themselves, not their spelling, so "rel" and "./rel" are caught as one.
    if (fs::equivalent(m_old, m_new, error))
        return Fail("the old and the new release are the same folder, " + m_new);

    std::vector<std::string> files;
    std::string problem;
    if (!Candidates("", files, problem))
        return Fail(problem + "; no delta was made");
    // The versions the folder holds: its summary's, and what is read here.
    std::vector<std::string> current;
    // The summary also names files the loop below never compares, such as those absent from the
    // old release or outside the size limits; without it RemoveStale would delete earlier deltas
    // leading to them. A summary that cannot be read is no error.
    FileSummary listed;
    if (FileSummary::Read(FileSummary::PathIn(m_new), listed, problem) == FileSummary::ReadResult::Read)
        for (const auto& entry : listed.Files())
            current.push_back(FileSummary::Hex(entry.second.checksum));

    std::size_t made = 0;
    std::size_t kept = 0;
    for (const std::string& path : files)
    {
        // A file without a regular counterpart in the old release has no base to build from, so it
        // gets no delta.
        std::uintmax_t oldSize = 0;
        if (!IsRegular(fs::path(m_old) / path, oldSize) || oldSize > kMaxSize)
            continue;
        const Ice::ByteSeq base = FileChecksum::Of(m_old + "/" + path, path);
        const Ice::ByteSeq result = FileChecksum::Of(m_new + "/" + path, path);
        if (base.empty() || result.empty())
            return Fail("cannot read " + path + " in both folders; no further delta was made");
        // Recorded before the equality test, so that a file unchanged since the old release still
        // keeps its deltas from earlier ones.
        current.push_back(FileSummary::Hex(result));
        if (base == result)
            continue;
        // The path comes from the two checksums, so a delta already there is for exactly this pair
        // of contents. Two files with the same old and new contents share one delta, and the
        // second is counted as kept.
        const std::string deltaPath = DeltaFiles::PathOf(base, result);
        std::uintmax_t size = 0;
        if (IsRegular(fs::path(m_new) / deltaPath, size))
        {
            ++kept;
            std::cout << deltaPath << ": " << path << ", there already (" << size << " bytes)" << std::endl;
            continue;
        }
        std::uint64_t deltaSize = 0;
        bool smaller = false;
        if (!Make(path, deltaPath, deltaSize, smaller, problem))
            return Fail(problem + "; no further delta was made");
        if (!smaller)
        {
            std::cout << path << ": no delta, it would not be smaller than the file sent whole" << std::endl;
            continue;
        }
        ++made;
        std::uintmax_t whole = 0;
        IsRegular(fs::path(m_new) / path, whole);
        // Multiplying first keeps one decimal through the integer division: 12345 bytes of 100000
        // give 123, printed as 12.3.
        std::cout << deltaPath << ": " << path << " from " << m_old << ", " << deltaSize << " bytes ("
                  << (whole > 0 ? deltaSize * 1000 / whole / 10.0 : 0.0) << " % of the file)" << std::endl;
    }
    RemoveStale(current);

    // Listed and compressed as every published file, so that the folder is
    // ready to serve.
    if (!Icepatch2Calc::Run(nullptr, m_new, problem))
        return Fail(problem);
    std::cout << m_new << ": " << made << " delta" << (made == 1 ? "" : "s") << " made, " << kept << " kept; "
              << "ready to serve." << std::endl;
    // Only a warning: the exit status stays 0.
    if (fs::exists(fs::symlink_status(fs::path(m_new) / ReleaseManifest::kFileName, error)))
        std::cerr << kTool << m_new << " was signed before its deltas: sign it again before serving it, "
                  << "or every player with a key refuses it." << std::endl;
    return 0;
}

// Walks the new folder depth first, adding paths relative to its root with forward slashes.
// Symbolic links are neither followed nor added.
bool DeltaMaker::Candidates(const std::string& relative, std::vector<std::string>& files, std::string& problem) const
{
    const fs::path dir = relative.empty() ? fs::path(m_new) : fs::path(m_new) / relative;
    std::error_code error;
    std::vector<std::string> names;
    // Opening and advancing can both fail, and either ends the loop, so the error is examined
    // after it. Names are gathered first so they can be sorted, which makes the order of work
    // independent of the file system.
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    if (error)
    {
        problem = "cannot read " + dir.string() + ": " + error.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        // The summary and log names are special only at the top; the same name in a subfolder is
        // an ordinary file. Deltas are skipped so that none is made of another delta.
        if (IsCalcsOwn(name) || (relative.empty() && (name == OwnFiles::kSummary || name == OwnFiles::kLog)) ||
            DeltaFiles::IsDelta(path))
            continue;
        const fs::file_status status = fs::symlink_status(dir / name, error);
        if (fs::is_directory(status))
        {
            if (!Candidates(path, files, problem))
                return false;
        }
        else if (fs::is_regular_file(status))
        {
            const std::uintmax_t size = fs::file_size(dir / name, error);
            if (!error && size >= m_options.minSize && size <= kMaxSize)
                files.push_back(path);
        }
    }
    return true;
}

// Returns false with a problem on failure. True with kept false means the delta was given up as
// too large, and size is then only the bytes produced so far.
bool DeltaMaker::Make(const std::string& path, const std::string& deltaPath, std::uint64_t& size, bool& kept,
                      std::string& problem) const
{
    kept = false;
    platform::FileView base;
    platform::FileView target;
    if (!base.Open(m_old + "/" + path, problem) || !target.Open(m_new + "/" + path, problem))
        return false;
    // Worth serving only when it costs less than the file sent whole.
    std::uintmax_t whole = target.Size();
    // The compressed copy, when there is one, sets the mark to beat: for a 10 MB file with a 4 MB
    // copy, the delta must stay under 4 MB.
    std::uintmax_t compressed = 0;
    if (IsRegular(fs::path(m_new) / (path + ".bz2"), compressed))
        whole = std::min(whole, compressed);

    const fs::path final = fs::path(m_new) / deltaPath;
    // Written beside its final place so that the rename stays within one folder. RemoveStale
    // sweeps up a temporary file that an interrupted run left behind.
    const fs::path temporary = final.string() + ".tmp";
    std::error_code error;
    fs::create_directories(final.parent_path(), error);
    if (error)
    {
        problem = "cannot make " + final.parent_path().string() + ": " + error.message();
        return false;
    }
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
    {
        problem = "cannot write " + temporary.string();
        return false;
    }

    ZSTD_CCtx* context = ZSTD_createCCtx();
    // The stream is closed before the removal because Windows does not delete a file held open
    // this way.
    const auto cleanUp = [&] {
        ZSTD_freeCCtx(context);
        out.close();
        fs::remove(temporary, error);
    };
    // The chain stops at the first failure, so a null context is never used. The window spans both
    // files, so the last byte of the target can still refer to the first of the base: two files of
    // 100 MB need a log of 28. Above 27 a zstd decoder must raise its own window limit to read the
    // result. The prefix is referenced, not copied, and serves one frame only, so base must stay
    // open until the loop ends.
    const std::size_t set =
        !context ? 1
        : ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, m_options.level))           ? 1
        : ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1))                 ? 1
        : ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog,
                                              WindowLogFor(base.Size() + target.Size())))                     ? 1
        : ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1))                               ? 1
        : ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1))                            ? 1
        : ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, target.Size()))                                   ? 1
        : ZSTD_isError(ZSTD_CCtx_refPrefix(context, base.Data(), base.Size()))                                ? 1
                                                                                                               : 0;
    if (set != 0)
    {
        cleanUp();
        problem = "cannot set up zstd for " + path;
        return false;
    }
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in = {target.Data(), target.Size(), 0};
    size = 0;
    for (;;)
    {
        ZSTD_outBuffer piece = {buffer.data(), buffer.size(), 0};
        // The whole input is in memory, so the frame is ended from the first call. The return
        // value is what remains to be flushed, and zstd advances the input position itself between
        // calls.
        const std::size_t left = ZSTD_compressStream2(context, &piece, &in, ZSTD_e_end);
        if (ZSTD_isError(left))
        {
            cleanUp();
            problem = std::string("cannot make the delta of ") + path + ": " + ZSTD_getErrorName(left);
            return false;
        }
        out.write(buffer.data(), static_cast<std::streamsize>(piece.pos));
        size += piece.pos;
        // Tested before the end of the frame, so a delta of equal size is dropped too, and a
        // hopeless one stops early instead of being compressed to the end.
        if (size >= whole)
        {
            cleanUp();
            return true; // not kept
        }
        if (left == 0)
            break;
    }
    ZSTD_freeCCtx(context);
    // Closing flushes the last bytes, which can fail on a full disk. Stream errors persist, so the
    // one test after it also covers the writes in the loop.
    out.close();
    if (!out)
    {
        fs::remove(temporary, error);
        problem = "cannot write " + temporary.string();
        return false;
    }
    // The final name appears only once the delta is complete, which is what lets Run keep an
    // existing one by name.
    fs::rename(temporary, final, error);
    if (error)
    {
        fs::remove(temporary, error);
        problem = "cannot write " + final.string() + ": " + error.message();
        return false;
    }
    kept = true;
    return true;
}

// Judges a delta by the version it builds, not by its base, so deltas from several older releases
// can stand side by side. A folder that does not exist yields no names and nothing to do.
void DeltaMaker::RemoveStale(const std::vector<std::string>& current) const
{
    const std::set<std::string> versions(current.begin(), current.end());
    const fs::path folder = fs::path(m_new) / DeltaFiles::kFolder;
    std::error_code error;
    std::vector<std::string> names;
    // Names are gathered before anything is removed, since changing a folder while iterating over
    // it may or may not show in the iteration.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    for (const std::string& name : names)
    {
        const std::string bz2 = ".bz2";
        const bool copy = name.size() > bz2.size() && name.compare(name.size() - bz2.size(), bz2.size(), bz2) == 0;
        // A compressed copy is judged by the name of its delta, so both stay or go together.
        const std::string delta = copy ? name.substr(0, name.size() - bz2.size()) : name;
        std::string base;
        std::string result;
        const bool ours = DeltaFiles::Parse(std::string(DeltaFiles::kFolder) + "/" + delta, base, result);
        const bool leftover = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        if (ours && versions.count(result))
            continue;
        // Files that are neither deltas nor temporary leftovers are reported and kept.
        if (!ours && !leftover)
        {
            std::cerr << kTool << (folder / name).string() << " is not a delta: left as it is" << std::endl;
            continue;
        }
        fs::remove(folder / name, error);
        // Only the delta itself is announced; its compressed copy and leftovers go silently.
        if (!copy && !leftover)
            std::cout << DeltaFiles::kFolder << "/" << name << ": removed, the folder holds no file it builds"
                      << std::endl;
    }
}
