// SPDX-License-Identifier: MIT
// The C runtime functions that the prebuilt C++ runtime's file streams
// reference and that the msvcrt.dll of Windows NT 4.0 may lack, supplied
// here over kernel32 calls NT 4.0 has, so that tesmo-rebind.exe imports none
// of them: _fstat64 (a runtime later than Windows 2000's), and _wfopen,
// _lseeki64 and _filelengthi64, whose presence there no documentation at
// hand settles. Every stream the tool writes is the console's
// (cli/windows_entry.h) and it opens no file stream, so none of these runs
// in practice: they are there so that the loader finds nothing missing, and
// do what the runtime's own would if they did run.
//
// The C++ runtime calls _fstat64 and _wfopen through their import pointers
// (__imp__NAME, defined here), and the MinGW extension library calls the
// other two by name: a definition of either form in the program is taken
// before the import library's. No header that declares them is included,
// so that these definitions are the only ones.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <sys/types.h>

#include <_mingw_stat64.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>

extern "C" {
__declspec(dllimport) std::intptr_t __cdecl _get_osfhandle(int descriptor);
__declspec(dllimport) int __cdecl _open_osfhandle(std::intptr_t handle, int flags);
__declspec(dllimport) FILE* __cdecl _fdopen(int descriptor, const char* mode);
__declspec(dllimport) int __cdecl _close(int descriptor);
}

namespace {

// The flags of _open_osfhandle, as io.h and fcntl.h give them.
constexpr int OpenAppend = 0x0008, OpenText = 0x4000, OpenReadOnly = 0x0000;

// The handle behind descriptor; INVALID_HANDLE_VALUE and errno EBADF when
// it names none.
HANDLE HandleOf(int descriptor)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
    }
    return handle;
}

void SetErrno(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_INVALID_HANDLE: errno = EBADF; break;
    default: errno = EINVAL; break;
    }
}

// The seconds since 1970 of a FILETIME (100 ns since 1601).
__time64_t UnixTime(const FILETIME& time)
{
    const std::uint64_t ticks = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return static_cast<__time64_t>(ticks / 10000000u) - 11644473600LL;
}

int __cdecl Fstat64(int descriptor, struct _stat64* status)
{
    const HANDLE handle = HandleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    *status = {};
    status->st_nlink = 1;
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: status->st_mode = 0x2000; return 0;  // _S_IFCHR
    case FILE_TYPE_PIPE: status->st_mode = 0x1000; return 0;  // _S_IFIFO
    case FILE_TYPE_DISK: break;
    default: errno = EBADF; return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        SetErrno(GetLastError());
        return -1;
    }
    const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    status->st_mode = static_cast<unsigned short>(0x8000 | 0x0100 | (readOnly ? 0 : 0x0080));  // regular, r, w
    status->st_nlink = static_cast<short>(info.nNumberOfLinks);
    status->st_size = static_cast<__int64>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    status->st_atime = UnixTime(info.ftLastAccessTime);
    status->st_mtime = UnixTime(info.ftLastWriteTime);
    status->st_ctime = UnixTime(info.ftCreationTime);
    return 0;
}

FILE* __cdecl Wfopen(const wchar_t* name, const wchar_t* mode)
{
    // The mode as fopen takes it: r, w or a, then + and b or t in any order.
    DWORD access = 0, disposition = 0;
    int flags = 0;
    switch (mode[0]) {
    case L'r': access = GENERIC_READ, disposition = OPEN_EXISTING, flags = OpenReadOnly; break;
    case L'w': access = GENERIC_WRITE, disposition = CREATE_ALWAYS; break;
    case L'a': access = GENERIC_WRITE, disposition = OPEN_ALWAYS, flags = OpenAppend; break;
    default: errno = EINVAL; return nullptr;
    }
    char narrow[8] = {};
    std::size_t length = 0;
    bool binary = false;
    for (const wchar_t* m = mode; *m != L'\0' && length + 1 < sizeof narrow; ++m) {
        if (*m == L'+') {
            access = GENERIC_READ | GENERIC_WRITE;
        }
        binary = binary || *m == L'b';
        if (*m == L'r' || *m == L'w' || *m == L'a' || *m == L'+' || *m == L'b' || *m == L't') {
            narrow[length++] = static_cast<char>(*m);
        }
    }
    if (!binary) {
        flags |= OpenText;
    }
    const HANDLE handle = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrno(GetLastError());
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(descriptor, narrow);
    if (file == nullptr) {
        _close(descriptor);
    }
    return file;
}

}  // namespace

extern "C" {

__int64 __cdecl _lseeki64(int descriptor, __int64 offset, int origin)
{
    const HANDLE handle = HandleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD method = origin == SEEK_SET ? FILE_BEGIN : origin == SEEK_CUR ? FILE_CURRENT : FILE_END;
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(handle, static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        SetErrno(GetLastError());
        return -1;
    }
    return static_cast<__int64>(static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32 | low);
}

__int64 __cdecl _filelengthi64(int descriptor)
{
    const HANDLE handle = HandleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD low = GetFileSize(handle, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        SetErrno(GetLastError());
        return -1;
    }
    return static_cast<__int64>(static_cast<std::uint64_t>(high) << 32 | low);
}

int(__cdecl* _imp___fstat64)(int, struct _stat64*) = Fstat64;
FILE*(__cdecl* _imp___wfopen)(const wchar_t*, const wchar_t*) = Wfopen;

}  // extern "C"
