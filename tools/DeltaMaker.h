// `launcher-sign delta`: deltas for the files of a release (see DeltaFiles),
// each from the version of an earlier release, so that a player who holds
// that version fetches the change instead of the whole file.
//
// For every regular file of the new folder of at least a size (`minSize`)
// whose content differs from the old folder's file of the same path, a
// zstd frame is made with the old content as its prefix (zstd's "patch
// from", with long-distance matching over the whole file), and kept when it
// is smaller than the file would be sent whole (its compressed copy, or the
// file itself when the folder has none). Deltas already there for another
// base stay, so running it once per earlier release adds theirs; a delta
// for a version the folder no longer holds goes. Then icepatch2calc lists
// the folder again, so that it is ready to serve, deltas included.
#ifndef LAUNCHER_TOOLS_DELTAMAKER_H
#define LAUNCHER_TOOLS_DELTAMAKER_H

#include <cstdint>
#include <string>
#include <vector>

class DeltaMaker
{
public:
    struct Options
    {
        std::uint64_t minSize = 1024 * 1024;
        int level = 9; // zstd's: 1 to 19
    };

    // Files above 2 GiB take no delta: zstd's window reaches no further.
    static const std::uint64_t kMaxSize;

    DeltaMaker(const std::string& oldDir, const std::string& newDir, const Options& options);

    // Prints each delta made or kept and what it saves on stdout, why a
    // step failed on stderr; returns the process's exit status.
    int Run();

private:
    // The regular files of the new folder, relative, that may take one.
    bool Candidates(const std::string& relative, std::vector<std::string>& files, std::string& problem) const;
    // Makes the delta of `path` unless it is no smaller than the file sent
    // whole; false, with why, when it cannot.
    bool Make(const std::string& path, const std::string& deltaPath, std::uint64_t& size, bool& kept,
              std::string& problem) const;
    // Removes the deltas whose result is none of `current` (checksums).
    void RemoveStale(const std::vector<std::string>& current) const;

    const std::string m_old;
    const std::string m_new;
    const Options m_options;
};

#endif
