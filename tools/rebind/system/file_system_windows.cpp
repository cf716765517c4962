// SPDX-License-Identifier: MIT
// The file-system layer on Windows, over the wide (W) calls Windows NT 4.0
// has: every name UTF-8 in the tool, UTF-16 at the call (wide_text.h).
#include "system/file_system.h"

#include "system/wide_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min, not the macro
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>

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

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Where the last part of path begins: after its last separator, or after
// its drive ("C:a.exe").
std::size_t NameStart(const std::string& path)
{
    std::size_t start = path.find_last_of("\\/");
    start = start == std::string::npos ? 0 : start + 1;
    if (start == 0 && path.size() >= 2 && path[1] == ':') {
        start = 2;
    }
    return start;
}

// What GetFileAttributesW says of path; INVALID_FILE_ATTRIBUTES and
// *error set when it says nothing.
DWORD AttributesOf(const std::string& path, std::error_code* error)
{
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && error != nullptr) {
        *error = LastError();
    }
    return attributes;
}

FileKind KindOfAttributes(DWORD attributes)
{
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return FileKind::None;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileKind::Folder;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? FileKind::Other : FileKind::File;
}

// A handle on what path names, links followed, that asks for no access:
// enough to read its identity, even of a file another process holds open;
// a folder needs backup semantics.
HANDLE OpenToLookAt(const std::string& path)
{
    return CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool InformationOf(const std::string& path, BY_HANDLE_FILE_INFORMATION* info)
{
    const HANDLE file = OpenToLookAt(path);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return known;
}

// One code page's bytes as UTF-8, through the system's own table.
std::string FromCodePage(UINT codePage, const std::string& bytes)
{
    if (bytes.empty()) {
        return bytes;
    }
    const int size = static_cast<int>(bytes.size());
    std::wstring wide(bytes.size(), L'\0');
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), size, &wide[0], size);
    return length > 0 ? Utf8(wide.data(), static_cast<std::size_t>(length)) : bytes;
}

// Whether the system has symbolic links and junctions (reparse points):
// Windows 2000 (5.0) and later.
bool HasLinks()
{
    return LOBYTE(LOWORD(GetVersion())) >= 5;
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
    // none is followed: opened as itself, a link that names nothing is not
    // made into its target. Links came with Windows 2000; NT 4.0 knows no
    // such flag, and asks for none.
    const DWORD itself = HasLinks() ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | itself,
                                    nullptr);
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
    if ((perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
        SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    return CreateResult::Created;
}

Failure RenameOver(const std::string& from, const std::string& to)
{
    const std::wstring source = Wide(from), target = Wide(to);
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // A system that does not know the flag refuses it: the file is on
        // disk already (flushed when written), the rename is what is left.
        if (GetLastError() != ERROR_INVALID_PARAMETER ||
            !MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return SystemError(LastError().message());
        }
    }
    return std::nullopt;
}

bool IsSameFile(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION first = {}, second = {};
    return InformationOf(a, &first) && InformationOf(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

std::filesystem::perms PermissionsOf(const std::string& path, std::error_code* error)
{
    using std::filesystem::perms;
    const DWORD attributes = AttributesOf(path, error);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return perms::unknown;
    }
    // As the POSIX build would see a file that everyone may read.
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0
               ? perms::owner_read | perms::group_read | perms::others_read
               : perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
}

Expected<std::vector<std::uint8_t>> ReadBytes(const std::string& path)
{
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Context(SystemError(LastError().message()), "cannot read");
    }
    // Closed however the read ends.
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> closing(file, CloseHandle);
    DWORD high = 0;
    SetLastError(NO_ERROR);
    const DWORD size = GetFileSize(file, &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        return Context(SystemError(LastError().message()), "cannot read");
    }
    if (high != 0) {
        return UnsupportedError("larger than any PE image can be");
    }
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t done = 0; done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD got = 0;
        if (!::ReadFile(file, bytes.data() + done, chunk, &got, nullptr)) {
            return Context(SystemError(LastError().message()), "cannot read");
        }
        if (got == 0) {
            return Context(SystemError("it shrank while being read"), "cannot read");
        }
        done += got;
    }
    return bytes;
}

std::vector<std::uint8_t> ReadPart(const std::string& path, std::uint32_t offset, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    DWORD got = 0;
    LONG high = 0;
    const bool placed = SetFilePointer(file, static_cast<LONG>(offset), &high, FILE_BEGIN) !=
                            INVALID_SET_FILE_POINTER ||
                        GetLastError() == NO_ERROR;
    if (!placed || !::ReadFile(file, bytes.data(), static_cast<DWORD>(size), &got, nullptr)) {
        got = 0;
    }
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

FileKind KindOf(const std::string& path, std::error_code* error)
{
    const DWORD attributes = AttributesOf(path, error);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: what it names decides.
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!InformationOf(path, &info)) {
            if (error != nullptr) {
                *error = LastError();
            }
            return FileKind::None;
        }
        return KindOfAttributes(info.dwFileAttributes);
    }
    return KindOfAttributes(attributes);
}

FileKind LinkKindOf(const std::string& path, std::error_code* error)
{
    const DWORD attributes = AttributesOf(path, error);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return FileKind::Link;
    }
    return KindOfAttributes(attributes);
}

std::string LinkTarget(const std::string&)
{
    return std::string();  // reading a reparse point's target needs more than NT 4.0 has
}

Expected<std::vector<std::string>> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    const std::wstring pattern = Wide(JoinPath(folder.empty() ? "." : folder, "*"));
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // The root of an empty drive lists nothing at all, not even ".".
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return names;
        }
        return SystemError(LastError().message());
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(Utf8(name));
        }
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) {
        SetLastError(code);
        return SystemError(LastError().message());
    }
    return names;
}

std::string FileKey(const std::string& path)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!InformationOf(path, &info)) {
        return path;
    }
    char key[40];
    std::snprintf(key, sizeof key, "%08lx:%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return key;
}

bool IsReadOnly(const std::string& path)
{
    const DWORD attributes = AttributesOf(path, nullptr);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool RemoveFile(const std::string& path)
{
    return DeleteFileW(Wide(path).c_str()) != 0;
}

std::string FolderOf(const std::string& path)
{
    std::size_t end = NameStart(path);
    const std::size_t root = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    // Separators before the name go, but for the one of a root ("C:\\", "\\").
    while (end > root + 1 && IsSeparator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

std::string NameOf(const std::string& path)
{
    return path.substr(NameStart(path));
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || IsSeparator(folder.back()) || (folder.size() == 2 && folder[1] == ':')) {
        return folder + name;
    }
    return folder + '\\' + name;
}

std::string FileNameKey(const std::string& name)
{
    std::wstring wide = Wide(name);
    if (!wide.empty()) {
        // Upper case, as the file systems of Windows compare names.
        std::wstring upper(wide.size(), L'\0');
        const int size = static_cast<int>(wide.size());
        if (LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, wide.data(), size, &upper[0], size) == size) {
            wide = upper;
        }
    }
    return Utf8(wide);
}

std::string DllFileName(const std::string& dll)
{
    return FromCodePage(CP_ACP, dll);
}

std::string QuotedForShell(const std::string& path)
{
    // What cmd takes as a separator or an operator, and what it expands.
    if (path.empty() || path.find_first_of(" \t&()[]{}^=;!'+,`~%") != std::string::npos) {
        return '"' + path + '"';
    }
    return path;
}

std::uint32_t TemporaryNameBits()
{
    // The high-resolution counter, the milliseconds since boot, the thread
    // and a count of the calls, mixed so that each bit depends on all.
    static std::uint32_t calls = 0;
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    std::uint64_t x = static_cast<std::uint64_t>(counter.QuadPart) ^
                      (static_cast<std::uint64_t>(GetTickCount()) << 32) ^
                      (static_cast<std::uint64_t>(GetCurrentThreadId()) << 16) ^ ++calls * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>(x ^ (x >> 31));
}

std::uint32_t ProcessId()
{
    return GetCurrentProcessId();
}

}  // namespace rebind
