// The programs the Windows layer's table starts: this same executable in
// another role, chosen by its first argument (or, for the stand-in of the
// update script, which gets no arguments, by the environment). Each writes
// what it saw into a file the table reads, and ends by itself at the latest
// after probe::kRoleLifetimeMs.
#ifndef LAUNCHER_TESTS_WINDOWS_PROBEROLES_H
#define LAUNCHER_TESTS_WINDOWS_PROBEROLES_H

#include <string>
#include <vector>

namespace probe
{

// The environment that makes this program the update script's stand-in,
// and what the starter tells it there.
extern const wchar_t kRoleVariable[];    // "script" selects the stand-in
extern const wchar_t kReportVariable[];  // base name of the report files
extern const wchar_t kMarkerVariable[];  // a file the starter holds open, inheritably
extern const wchar_t kHandleVariable[];  // that handle's value
extern const wchar_t kStarterVariable[]; // the starter's process and thread ids

// Runs the role named in `args` (args[0] is the role) or selected by the
// environment; false in `handled` when there is none, so the table runs.
int RunRole(const std::vector<std::wstring>& args, bool& handled);

} // namespace probe

#endif
