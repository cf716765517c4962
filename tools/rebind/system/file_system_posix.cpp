// SPDX-License-Identifier: MIT
// The file-system layer on POSIX systems.
#include "system/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace fs = std::filesystem;

namespace rebind {

namespace {

std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

// write(2) until all is written: a write may take less than it is given.
bool WriteAll(int descriptor, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

FileKind KindOfStatus(const fs::file_status& status)
{
    switch (status.type()) {
    case fs::file_type::none:
    case fs::file_type::not_found: return FileKind::None;
    case fs::file_type::regular: return FileKind::File;
    case fs::file_type::directory: return FileKind::Folder;
    case fs::file_type::symlink: return FileKind::Link;
    default: return FileKind::Other;
    }
}

}  // namespace

CreateResult CreateFileExclusively(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                   std::filesystem::perms perms, std::error_code* error)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) {
            return CreateResult::Exists;
        }
        *error = LastError();
        return CreateResult::Failed;
    }
    // fchmod, unlike the mode of open, is not narrowed by the umask: the
    // file gets exactly the permissions asked for.
    bool written = fchmod(descriptor, static_cast<mode_t>(perms) & 07777) == 0 && WriteAll(descriptor, bytes) &&
                   fsync(descriptor) == 0;
    if (!written) {
        *error = LastError();
    }
    if (close(descriptor) != 0 && written) {
        *error = LastError();
        written = false;
    }
    if (written) {
        return CreateResult::Created;
    }
    unlink(path.c_str());
    return CreateResult::Failed;
}

Failure RenameOver(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0) {
        return SystemError(LastError().message());
    }
    const std::filesystem::path folder = std::filesystem::path(to).parent_path();
    const int descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        fsync(descriptor);  // best effort: the rename is done either way
        close(descriptor);
    }
    return std::nullopt;
}

bool IsSameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::filesystem::perms PermissionsOf(const std::string& path, std::error_code* error)
{
    return fs::status(path, *error).permissions();
}

Expected<std::vector<std::uint8_t>> ReadBytes(const std::string& path)
{
    std::error_code code;
    const std::uintmax_t size = fs::file_size(path, code);
    if (code) {
        return SystemError(code.message());
    }
    if (size > 0xFFFFFFFFu) {
        return UnsupportedError("larger than any PE image can be");
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return Context(SystemError(LastError().message()), "cannot read");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), in);
    const std::error_code reason = LastError();
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (read != bytes.size()) {
        return Context(SystemError(failed ? reason.message() : "it shrank while being read"), "cannot read");
    }
    return bytes;
}

std::vector<std::uint8_t> ReadPart(const std::string& path, std::uint32_t offset, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return {};
    }
    const bool placed = static_cast<std::uint64_t>(offset) <=
                            static_cast<std::uint64_t>(std::numeric_limits<long>::max()) &&
                        std::fseek(in, static_cast<long>(offset), SEEK_SET) == 0;
    bytes.resize(placed ? std::fread(bytes.data(), 1, size, in) : 0);
    std::fclose(in);
    return bytes;
}

FileKind KindOf(const std::string& path, std::error_code* error)
{
    std::error_code code;
    const FileKind kind = KindOfStatus(fs::status(path, code));
    if (error != nullptr) {
        *error = code;
    }
    return kind;
}

FileKind LinkKindOf(const std::string& path, std::error_code* error)
{
    std::error_code code;
    const FileKind kind = KindOfStatus(fs::symlink_status(path, code));
    if (error != nullptr) {
        *error = code;
    }
    return kind;
}

std::string LinkTarget(const std::string& path)
{
    std::error_code code;
    return fs::read_symlink(path, code).string();
}

Expected<std::vector<std::string>> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code code;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, code), end; !code && it != end; it.increment(code)) {
        names.push_back(it->path().filename().string());
    }
    if (code) {
        return SystemError(code.message());
    }
    return names;
}

std::string FileKey(const std::string& path)
{
    std::error_code code;
    const fs::path canonical = fs::weakly_canonical(path, code);
    return code ? path : canonical.string();
}

bool IsReadOnly(const std::string& path)
{
    std::error_code code;
    const fs::perms mode = fs::status(path, code).permissions();
    return !code && (mode & fs::perms::owner_write) == fs::perms::none;
}

bool RemoveFile(const std::string& path)
{
    std::error_code code;
    return fs::remove(path, code);
}

std::string FolderOf(const std::string& path)
{
    return fs::path(path).parent_path().string();
}

std::string NameOf(const std::string& path)
{
    return fs::path(path).filename().string();
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : (fs::path(folder) / name).string();
}

std::string FileNameKey(const std::string& name)
{
    std::string key = name;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

std::string DllFileName(const std::string& dll)
{
    // Windows-1252's characters at 0x80 to 0x9F; a byte it leaves undefined
    // stands for the control character of its value, as Windows maps it.
    static const char16_t High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string name;
    for (const char c : dll) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const char32_t value = byte >= 0x80 && byte < 0xA0 ? High[byte - 0x80] : byte;
        if (value < 0x80) {
            name.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            name.push_back(static_cast<char>(0xC0 | value >> 6));
            name.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
            name.push_back(static_cast<char>(0xE0 | value >> 12));
            name.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
            name.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
    }
    return name;
}

std::string QuotedForShell(const std::string& path)
{
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./+,:@%=", c) != nullptr ||
               static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain) {
        return path;
    }
    // In single quotes all is literal but the quote itself, written '\''.
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::uint32_t TemporaryNameBits()
{
    std::random_device random;
    return static_cast<std::uint32_t>(random());
}

std::uint32_t ProcessId()
{
    return static_cast<std::uint32_t>(getpid());
}

}  // namespace rebind
