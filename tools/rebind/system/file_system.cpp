// SPDX-License-Identifier: MIT
// The file-system layer's common part, over the system's own
// (file_system_posix.cpp, file_system_windows.cpp).
#include "system/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace fs = std::filesystem;

namespace rebind {

namespace {

std::string SystemReason(int code)
{
    return std::generic_category().message(code);
}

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
    std::random_device random;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%lu-%08x%08x", static_cast<unsigned long>(ProcessId()), random(), random());
    return prefix + suffix;
}

}  // namespace

Expected<std::vector<std::uint8_t>> ReadFile(const std::string& path)
{
    std::error_code code;
    if (!fs::is_regular_file(path, code)) {
        return SystemError(code ? code.message() : "not a regular file");
    }
    const std::uintmax_t size = fs::file_size(path, code);
    if (code) {
        return SystemError(code.message());
    }
    if (size > 0xFFFFFFFFu) {
        return UnsupportedError("larger than any PE image can be");
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return Context(SystemError(SystemReason(errno)), "cannot read");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), in);
    const int reason = errno;
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (read != bytes.size()) {
        return Context(SystemError(failed ? SystemReason(reason) : "it shrank while being read"), "cannot read");
    }
    return bytes;
}

Failure WriteFileSafely(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& like)
{
    std::error_code code;
    fs::perms perms = fs::status(like, code).permissions();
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
            if (RenameOver(temporary, path, &code)) {
                return std::nullopt;
            }
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
        return Context(SystemError(code.message()), writing);
    }
    return Context(SystemError("every temporary name tried beside it is taken"), writing);
}

}  // namespace rebind
