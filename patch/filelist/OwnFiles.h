// The files that the launcher and the patch library keep for themselves at
// the top of the data directory. They are read as the launcher's own truth
// (what is installed, what is under way), so nothing a patch server sends
// may be written there.
//
// No state; any thread (the stand-in checks the server's lists on Ice's
// threads).
#ifndef LAUNCHER_PATCH_OWNFILES_H
#define LAUNCHER_PATCH_OWNFILES_H

#include <string>

namespace OwnFiles
{

extern const char* const kSummary;       // the library's list of local files
extern const char* const kLog;           // the library's log of a run
extern const char* const kPendingInstall; // the update under way (PendingInstall)
extern const char* const kReleaseRecord;  // the releases installed, by key (ReleaseRecord)
extern const char* const kLauncherLog;    // what the launcher said (StderrLog), and "<name>.1" before it
extern const char* const kScriptReport;   // how the last update script ended, and "<name>.log" its output

// Whether a '/'-separated path relative to the data directory is, or lies
// below, one of the files above, or one the launcher or the library writes
// beside it ("<name>.<suffix>"). Letter case is ignored: on Windows and
// macOS it names the same file, and no server has a reason to use it.
bool Names(const std::string& path);

} // namespace OwnFiles

#endif
