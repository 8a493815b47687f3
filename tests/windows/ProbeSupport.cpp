/*
 * Gives the probe program its report files, polling waits and child process handling. One process
 * writes a report, either whole through a rename or line by line, and another polls until the file
 * or line appears, then picks values out of its key=value lines. Paths are UTF-16 and contents are
 * bytes, with UTF-8 conversion between the two. A Child owns one process handle, and its
 * destructor terminates a process that still runs unless Forget was called first.
 */
#include "ProbeSupport.h"

#include <vector>

namespace probe
{

std::wstring Wide(const std::string& utf8)
{
    // The conversion call treats a length of zero as an error, so empty text never reaches it.
    if (utf8.empty())
        return std::wstring();
    // The first call only measures. With an explicit length no terminator is counted: the two
    // bytes of "é" give length 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), NULL, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

std::string Narrow(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length, NULL, NULL);
    return text;
}

namespace
{

bool WriteAll(HANDLE file, const std::string& text)
{
    DWORD written = 0;
    // WriteFile can succeed with fewer bytes than asked, so the count is compared too.
    return text.empty() ||
           (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL) && written == text.size());
}

} // namespace

// Writes to <path>.part and renames it over `path`, so a poller that finds `path` sees complete
// contents, never a half-written report.
bool WriteWhole(const std::wstring& path, const std::string& text)
{
    const std::wstring beside = path + L".part";
    HANDLE file = CreateFileW(beside.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool written = WriteAll(file, text);
    // Must come before the move: the handle was opened without sharing, which would block the
    // rename.
    CloseHandle(file);
    return written && MoveFileExW(beside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool AppendLine(const std::wstring& path, const std::string& line)
{
    // With append access alone, each write lands at the current end of the file, so earlier lines
    // survive.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool written = WriteAll(file, line + "\n");
    CloseHandle(file);
    return written;
}

bool ReadWhole(const std::wstring& path, std::string& text)
{
    text.clear();
    // Sharing delete access lets WriteWhole replace the file while a reader has it open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return true;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Looks before it checks the time, so a timeout of 0 still tests once.
bool WaitForFile(const std::wstring& path, DWORD timeoutMs)
{
    const double deadline = NowMs() + timeoutMs;
    while (!Exists(path))
    {
        if (NowMs() >= deadline)
            return false;
        Sleep(10);
    }
    return true;
}

// Compares whole lines, less trailing spaces and carriage returns: "ready \r\n" holds "ready", but
// "not ready" does not. A last line without a newline counts as well.
bool HasLine(const std::string& text, const std::string& line)
{
    std::string::size_type start = 0;
    while (start < text.size())
    {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string candidate = text.substr(start, end - start);
        while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == ' '))
            candidate.pop_back();
        if (candidate == line)
            return true;
        start = end + 1;
    }
    return false;
}

// A file that does not exist yet counts as a line not yet written, so waiting may begin before the
// writer starts.
bool WaitForLine(const std::wstring& path, const std::string& line, DWORD timeoutMs)
{
    const double deadline = NowMs() + timeoutMs;
    for (;;)
    {
        std::string text;
        if (ReadWhole(path, text) && HasLine(text, line))
            return true;
        if (NowMs() >= deadline)
            return false;
        Sleep(10);
    }
}

// The first matching line wins, and the key must open the line: in "starterclass=32\nclass=64",
// "class" gives "64". A missing key and an empty value both give an empty string.
std::string Field(const std::string& report, const std::string& key)
{
    const std::string prefix = key + "=";
    std::string::size_type start = 0;
    while (start < report.size())
    {
        std::string::size_type end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        if (report.compare(start, prefix.size(), prefix) == 0)
        {
            std::string value = report.substr(start + prefix.size(), end - start - prefix.size());
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            return value;
        }
        start = end + 1;
    }
    return std::string();
}

std::wstring SelfPath()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(NULL, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

std::wstring CurrentDirectory()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    return std::wstring(buffer.data(), length);
}

// Counts from an arbitrary origin, so only differences between two results mean anything.
double NowMs()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

Child Child::Start(const std::wstring& commandLine, bool inheritHandles)
{
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    ZeroMemory(&created, sizeof created);
    // CreateProcessW may modify the command line in place, so it gets a writable, terminated copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    Child child;
    if (!CreateProcessW(NULL, line.data(), NULL, NULL, inheritHandles, 0, NULL, NULL, &startup, &created))
    {
        child.m_error = GetLastError();
        return child;
    }
    CloseHandle(created.hThread);
    child.m_process = created.hProcess;
    child.m_pid = created.dwProcessId;
    return child;
}

Child Child::Role(const std::wstring& arguments, bool inheritHandles)
{
    // The quotes keep a path with spaces together as one argument.
    return Start(L"\"" + SelfPath() + L"\" " + arguments, inheritHandles);
}

Child Child::Adopt(DWORD pid)
{
    Child child;
    // Waiting, terminating and reading the exit code each need their own access right.
    child.m_process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (child.m_process)
        child.m_pid = pid;
    else
        child.m_error = GetLastError();
    return child;
}

Child::Child(Child&& other) noexcept : m_process(other.m_process), m_pid(other.m_pid), m_error(other.m_error)
{
    // Leaves a single owner, or the source's destructor would terminate the process just handed
    // over.
    other.m_process = NULL;
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other)
    {
        // Assigning over a Child ends the process it held; the self-check above keeps it from
        // ending its own.
        Stop();
        m_process = other.m_process;
        m_pid = other.m_pid;
        m_error = other.m_error;
        other.m_process = NULL;
    }
    return *this;
}

Child::~Child()
{
    Stop();
}

bool Child::WaitEnded(DWORD timeoutMs) const
{
    return m_process && WaitForSingleObject(m_process, timeoutMs) == WAIT_OBJECT_0;
}

DWORD Child::ExitCode() const
{
    // Also the answer when there is no handle, so call WaitEnded first to tell a real exit code
    // apart.
    DWORD code = STILL_ACTIVE;
    if (m_process)
        GetExitCodeProcess(m_process, &code);
    return code;
}

void Child::Stop()
{
    if (!m_process)
        return;
    if (!WaitEnded(0))
    {
        TerminateProcess(m_process, 99);
        // Termination is asynchronous; waiting gives the process time to be gone before the caller
        // goes on.
        WaitForSingleObject(m_process, kPatienceMs);
    }
    CloseHandle(m_process);
    m_process = NULL;
}

// Gives up the handle but lets the process run on, beyond the reach of Stop and the destructor.
void Child::Forget()
{
    if (m_process)
        CloseHandle(m_process);
    m_process = NULL;
}

} // namespace probe
