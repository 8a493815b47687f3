// Paths that Windows takes for one file: the same name in another letter
// case (NTFS compares names in upper case, see ServerPath::WindowsCase). Two
// of them in one release would overwrite each other on a player's disk.
//
// Holds a hash and an address a path, not a copy: a first install names
// 100,000 files. One object is used by one thread.
#ifndef LAUNCHER_PATCH_CASECLASHES_H
#define LAUNCHER_PATCH_CASECLASHES_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class CaseClashes
{
public:
    // Notes `path`, which must outlive this object unchanged.
    void Add(const std::string& path);

    // Two different paths noted that Windows takes for one file; false when
    // there are none.
    bool FirstClash(std::pair<const std::string*, const std::string*>& clash);

    // A path noted, other than `path` itself, that Windows takes for the
    // same file as `path`; nullptr when there is none.
    const std::string* Find(const std::string& path);

private:
    void Sort();

    std::vector<std::pair<std::size_t, const std::string*>> m_paths; // by hash of the Windows spelling
    bool m_sorted = true;
};

#endif
