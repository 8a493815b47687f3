// Paths as the patch server sends them: '/'-separated and relative to the
// local data directory.
//
// No state; any thread (the stand-in checks the server's lists on Ice's
// threads).
#ifndef LAUNCHER_PATCH_SERVERPATH_H
#define LAUNCHER_PATCH_SERVERPATH_H

#include <string>

namespace ServerPath
{

// True when `path` stays inside the data directory on this system: not empty,
// not absolute, no ".." component.
bool StaysInside(const std::string& path);

// True when `path` stays inside the data directory wherever it is used:
// StaysInside, and no backslash, no drive letter.
bool IsSafe(const std::string& path);

// The last '/'-separated component ("a/b/c.txt" -> "c.txt").
std::string Basename(const std::string& path);

} // namespace ServerPath

#endif
