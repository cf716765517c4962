// SPDX-License-Identifier: MIT
// The file-system layer's common part, over the system's own
// (file_system_posix.cpp, file_system_windows.cpp).
#include "system/file_system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace rebind {

namespace {

// How many names WriteFileSafely tries before it gives up: each is taken
// only by something another run, or someone else, put there.
constexpr unsigned TemporaryAttempts = 16;

// The name of a temporary file beside path, unique to this run and attempt.
// TESMO_REBIND_TEMPORARY_SUFFIX, when set, gives the first attempt's, so
// that a test can put something in its way; never one in another folder.
std::string TemporaryName(const std::string& path, unsigned attempt)
{
    const std::string prefix = path + ".tesmo-rebind-";
    if (attempt == 0) {
        const char* suffix = std::getenv("TESMO_REBIND_TEMPORARY_SUFFIX");
        if (suffix != nullptr && std::strpbrk(suffix, "/\\") == nullptr) {
            return prefix + suffix;
        }
    }
    char suffix[32];
    const std::uint32_t first = TemporaryNameBits();
    std::snprintf(suffix, sizeof suffix, "%lu-%08lx%08lx", static_cast<unsigned long>(ProcessId()),
                  static_cast<unsigned long>(first), static_cast<unsigned long>(TemporaryNameBits()));
    return prefix + suffix;
}

}  // namespace

Expected<std::vector<std::uint8_t>> ReadFile(const std::string& path)
{
    std::error_code code;
    if (KindOf(path, &code) != FileKind::File) {
        return SystemError(code ? code.message() : "not a regular file");
    }
    return ReadBytes(path);
}

Failure WriteFileSafely(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& like)
{
    std::error_code code;
    fs::perms perms = PermissionsOf(like, &code);
    if (code) {
        perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    }
    const std::string writing = "cannot write " + path;
    for (unsigned attempt = 0; attempt < TemporaryAttempts; ++attempt) {
        const std::string temporary = TemporaryName(path, attempt);
        const CreateResult created = CreateFileExclusively(temporary, bytes, perms, &code);
        if (created == CreateResult::Exists) {
            continue;
        }
        if (created == CreateResult::Created) {
            Failure renamed = RenameOver(temporary, path);
            if (!renamed) {
                return std::nullopt;
            }
            RemoveFile(temporary);
            return Context(*renamed, writing);
        }
        return Context(SystemError(code.message()), writing);
    }
    return Context(SystemError("every temporary name tried beside it is taken"), writing);
}

}  // namespace rebind
