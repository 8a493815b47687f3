// A handle of the table's own on a file, sharing with others only what it is
// told to, as an antivirus, an indexer or a running program holds a file.
#ifndef LAUNCHER_TESTS_WINDOWS_FILEHOLD_H
#define LAUNCHER_TESTS_WINDOWS_FILEHOLD_H

#include "ProbeSupport.h"

#include <string>

namespace probe
{

class FileHold
{
public:
    // Opens `path` for reading, sharing `share` (FILE_SHARE_* flags; 0 for
    // nothing).
    FileHold(const std::wstring& path, DWORD share);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    bool Held() const { return m_handle != INVALID_HANDLE_VALUE; }
    // Lets the file go; holding no longer, it does nothing.
    void Release();

private:
    HANDLE m_handle;
};

} // namespace probe

#endif
