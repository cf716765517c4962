// SPDX-License-Identifier: MIT
// What tesmo-rebind asks of the file system beyond std::filesystem: a common
// part (file_system.cpp) over one implementation for each system
// (file_system_posix.cpp, file_system_windows.cpp), chosen by the build. Errors are reported in the
// generic category where the system's error has an errno equivalent, so that
// both builds give the same reasons ("Permission denied").
#pragma once

#include "support/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace rebind {

// Reads path whole. The error: System, in the system's words where the
// system refused ("cannot read: Permission denied", "not a regular file");
// Unsupported for a file larger than any image can be. Neither names path.
[[nodiscard]] Expected<std::vector<std::uint8_t>> ReadFile(const std::string& path);

// Writes bytes to path through a temporary file of its own beside it,
// created exclusively (a link there is never followed) and flushed to disk,
// then renamed over path: a crash leaves the old file or the new one. Takes
// permissions from like. Nothing is left behind on failure, and the error
// (System: "cannot write PATH: why") names path, never the temporary file.
[[nodiscard]] Failure WriteFileSafely(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                      const std::string& like);

// Each system's own, which the two above stand on.

enum class CreateResult {
    Created,  // path holds bytes, flushed to disk
    Exists,   // something is at path already (a file, a folder, a link): left as it is
    Failed,   // *error says why; nothing is left at path
};

// Creates path, which must not exist, and writes bytes to it with the
// permissions perms, then flushes it to disk: created exclusively, so that a
// link planted at path is never followed (O_CREAT | O_EXCL | O_NOFOLLOW, or
// CREATE_NEW).
CreateResult CreateFileExclusively(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                   std::filesystem::perms perms, std::error_code* error);

// Renames from to to, replacing what is there, and sees that the rename
// survives a crash: the folder synced after rename(2), or MoveFileEx with
// MOVEFILE_WRITE_THROUGH. from stays where it was when it fails.
bool RenameOver(const std::string& from, const std::string& to, std::error_code* error);

// Whether a and b name one file, however spelt or linked: the same device
// and inode, or on Windows the same volume serial number and file index.
// False when either cannot be looked at (the write that follows says why).
bool IsSameFile(const std::string& a, const std::string& b);

// The running process's identifier, part of the names of temporary files.
std::uint32_t ProcessId();

}  // namespace rebind
