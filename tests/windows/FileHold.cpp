/*
 * Opens an existing file for reading and keeps the handle until Release or destruction; the
 * invalid value marks nothing held.
 */
#include "FileHold.h"

namespace probe
{

FileHold::FileHold(const std::wstring& path, DWORD share)
    : m_handle(CreateFileW(path.c_str(), GENERIC_READ, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL))
{
}

FileHold::~FileHold()
{
    Release();
}

void FileHold::Release()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

} // namespace probe
