// SPDX-License-Identifier: MIT
// The file-system layer on Windows.
#include "system/file_system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min, not the macro
#endif
#include <windows.h>

#include <algorithm>

namespace rebind {

namespace {

// The last error, in errno's terms where it has one: the POSIX build's
// words for the same cause.
std::error_code LastError()
{
    const DWORD code = GetLastError();
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_TOO_LARGE: return std::make_error_code(std::errc::file_too_large);
    default: return std::error_code(static_cast<int>(code), std::system_category());
    }
}

std::wstring Wide(const std::string& path)
{
    return std::filesystem::path(path).wstring();
}

bool WriteAll(HANDLE file, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

CreateResult CreateFileExclusively(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                   std::filesystem::perms perms, std::error_code* error)
{
    const std::wstring name = Wide(path);
    // CREATE_NEW fails on any name that is there, a link included, so that
    // none is followed.
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder at the name is refused as access denied.
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ||
            (code == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            return CreateResult::Exists;
        }
        SetLastError(code);
        *error = LastError();
        return CreateResult::Failed;
    }
    bool written = WriteAll(file, bytes) && FlushFileBuffers(file);
    if (!written) {
        *error = LastError();
    }
    if (!CloseHandle(file) && written) {
        *error = LastError();
        written = false;
    }
    if (!written) {
        DeleteFileW(name.c_str());
        return CreateResult::Failed;
    }
    // Windows keeps only the read-only attribute of them.
    std::error_code ignored;
    std::filesystem::permissions(path, perms, ignored);
    return CreateResult::Created;
}

bool RenameOver(const std::string& from, const std::string& to, std::error_code* error)
{
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = LastError();
        return false;
    }
    return true;
}

bool IsSameFile(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::string* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // No access asked: enough to read the identity, even of a file
        // another process holds open; a folder needs backup semantics.
        const HANDLE file = CreateFileW(Wide(*paths[i]).c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        const bool known = GetFileInformationByHandle(file, &info[i]);
        CloseHandle(file);
        if (!known) {
            return false;
        }
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

std::uint32_t ProcessId()
{
    return GetCurrentProcessId();
}

}  // namespace rebind
