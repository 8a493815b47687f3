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

// Why Windows could not hold `path` as the one file it names, or "" when it
// can; the same answer on every system, so that a release tried anywhere
// installs on Windows. Refused: an empty, "." or ".." component; a component
// that ends in a dot or a blank (Windows drops them, so "a." is "a"); a
// character Windows does not allow in a name (<>:"|?* and control
// characters; a colon would name a drive or an alternate data stream); a
// device name, in any letter case and with or without an extension ("CON",
// "nul.dat", "COM1", "LPT1.txt"); and at the top, where the launcher keeps its
// own files, a name of the form of a short 8.3 alias ("LAUNCH~1.PEN"), which
// Windows may resolve to one of them. A backslash or a drive letter is
// IsSafe's to refuse. The path "." (the data directory itself) is fine.
std::string WindowsProblem(const std::string& path);

// `path` as Windows compares names: letters in upper case, as NTFS's table
// has them for the Latin, Greek, Cyrillic and Armenian alphabets and the
// full-width Latin letters. Other characters stay as they are: a clash in
// another script is missed, never invented. Text that is not UTF-8 is
// returned unchanged.
std::string WindowsCase(const std::string& path);

// The last '/'-separated component ("a/b/c.txt" -> "c.txt").
std::string Basename(const std::string& path);

} // namespace ServerPath

#endif
