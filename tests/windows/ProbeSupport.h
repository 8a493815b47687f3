// Helpers shared by the Windows layer's table and the programs it starts
// (the same executable in other roles): text files written whole, waiting
// for them, and child processes that are stopped again whatever happens.
#ifndef LAUNCHER_TESTS_WINDOWS_PROBESUPPORT_H
#define LAUNCHER_TESTS_WINDOWS_PROBESUPPORT_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace probe
{

// How long anything the table waits for may take before it counts as
// failed: generous, since a fresh Wine prefix starts programs slowly.
const DWORD kPatienceMs = 30000;
// How long every role lives at most, should the table die without
// stopping it.
const DWORD kRoleLifetimeMs = 120000;

std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// Writes `text` beside `path` and renames it over, so a reader never sees
// half of it.
bool WriteWhole(const std::wstring& path, const std::string& text);
bool AppendLine(const std::wstring& path, const std::string& line);
bool ReadWhole(const std::wstring& path, std::string& text);
bool Exists(const std::wstring& path);
// Waits until `path` exists; false after `timeoutMs`.
bool WaitForFile(const std::wstring& path, DWORD timeoutMs = kPatienceMs);
// Waits until the file at `path` holds the line `line`.
bool WaitForLine(const std::wstring& path, const std::string& line, DWORD timeoutMs = kPatienceMs);
bool HasLine(const std::string& text, const std::string& line);
// The value of "key=value" in a report, "" when absent.
std::string Field(const std::string& report, const std::string& key);

std::wstring SelfPath();
std::wstring CurrentDirectory();
double NowMs();

// A process started by the table (or by one of its roles, then adopted by
// pid), ended by force when dropped if it still runs: a test stops what it
// started.
class Child
{
public:
    // `commandLine` given to CreateProcessW as it is, as the GUI library's
    // wxExecute gives it.
    static Child Start(const std::wstring& commandLine, bool inheritHandles = false);
    // This program again, in the role named by `arguments`.
    static Child Role(const std::wstring& arguments, bool inheritHandles = false);
    static Child Adopt(DWORD pid);

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool Started() const { return m_process != NULL; }
    DWORD Pid() const { return m_pid; }
    DWORD Error() const { return m_error; }
    // Waits up to `timeoutMs` for it to end; true when it has.
    bool WaitEnded(DWORD timeoutMs) const;
    bool Running() const { return m_process && !WaitEnded(0); }
    DWORD ExitCode() const;
    void Stop();
    // Closes our handle without stopping it.
    void Forget();

private:
    HANDLE m_process = NULL;
    DWORD m_pid = 0;
    DWORD m_error = 0;
};

} // namespace probe

#endif
