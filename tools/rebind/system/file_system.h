// SPDX-License-Identifier: MIT
// What tesmo-rebind asks of the file system, and the one way every other
// stage reaches it: a common part (file_system.cpp) over one implementation
// for each system (file_system_posix.cpp, file_system_windows.cpp), chosen
// by the build. Errors are reported in the generic category where the
// system's error has an errno equivalent, so that both builds give the same
// reasons ("Permission denied").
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

// Names and what they name. Every path is text in UTF-8 on every system:
// on Windows the system's own wide names are converted at each call (the W
// functions), so that any name a user has reaches the file it names; never
// through std::filesystem there, whose narrow names are not UTF-8 both ways
// and whose calls need a C runtime later than Windows 2000's.

enum class FileKind {
    None,    // nothing there, or it could not be looked at (*error says which)
    File,    // a regular file
    Folder,  // a folder
    Link,    // a symbolic link (or a junction), from LinkKindOf alone
    Other,   // a device, a pipe, a socket
};

// What path names, links followed; when None, *error (if given) is why:
// no_such_file_or_directory when nothing is there.
FileKind KindOf(const std::string& path, std::error_code* error = nullptr);

// What path is itself: a link is Link, whatever it names.
FileKind LinkKindOf(const std::string& path, std::error_code* error = nullptr);

// What the link at path names, as it is written; empty when path is no link
// or that cannot be read.
std::string LinkTarget(const std::string& path);

// The names in folder, "." and ".." left out, in no order; a System error,
// in the system's words, when the folder cannot be listed.
[[nodiscard]] Expected<std::vector<std::string>> ListFolder(const std::string& folder);

// One text for every name of one file or folder, however spelt or linked
// (its resolved path, or on Windows its volume and file index); path itself
// when it cannot be looked at.
std::string FileKey(const std::string& path);

// Whether the file's owner keeps it from being written: no owner write
// permission, or on Windows the read-only attribute. False when path cannot
// be looked at.
bool IsReadOnly(const std::string& path);

// Removes the file at path (a link itself, never what it names); whether
// it was removed.
bool RemoveFile(const std::string& path);

// The folder part of path, as std::filesystem::path::parent_path gives it
// ("dir/a.exe": "dir"; "a.exe": ""), with the system's separators (on
// Windows '\\' and '/', and a drive "C:").
std::string FolderOf(const std::string& path);

// The last part of path, after its folder ("dir/a.exe": "a.exe").
std::string NameOf(const std::string& path);

// name in folder: folder and name joined by the system's separator, name
// alone when folder is empty.
std::string JoinPath(const std::string& folder, const std::string& name);

// The key under which a file named name (UTF-8) is found in a folder: the
// same for every spelling the system takes for one file (on Windows in
// either case, as the system compares names; elsewhere ASCII letters in
// either case, as the Windows loader that the check stands in for does).
std::string FileNameKey(const std::string& name);

// A DLL's name as an image holds it (bytes in the ANSI code page, as the
// loader reads them) in UTF-8: on Windows through the system's ANSI code
// page; elsewhere ASCII as it is, other bytes as Windows-1252's Latin
// letters, the code page of most Western systems.
std::string DllFileName(const std::string& dll);

// path as a command line needs it: as it is when it holds only characters
// both cmd and the POSIX shell take literally, quoted otherwise ("..." on
// Windows, '...' elsewhere).
std::string QuotedForShell(const std::string& path);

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
// MOVEFILE_WRITE_THROUGH. from stays where it was when it fails, and the
// System error says why in the system's words.
[[nodiscard]] Failure RenameOver(const std::string& from, const std::string& to);

// Whether a and b name one file, however spelt or linked: the same device
// and inode, or on Windows the same volume serial number and file index.
// False when either cannot be looked at (the write that follows says why).
bool IsSameFile(const std::string& a, const std::string& b);

// The permissions of the file at path (on Windows, what its read-only
// attribute gives); perms::unknown and *error when it cannot be looked at.
std::filesystem::perms PermissionsOf(const std::string& path, std::error_code* error);

// The file at path, whole, which must be there: ReadFile's errors but for
// "not a regular file".
[[nodiscard]] Expected<std::vector<std::uint8_t>> ReadBytes(const std::string& path);

// Up to size bytes of the file at path from offset: fewer where the file
// ends first, none where it cannot be read there.
std::vector<std::uint8_t> ReadPart(const std::string& path, std::uint32_t offset, std::size_t size);

// 32 bits that differ from one call to the next and between runs, part of
// the names of temporary files (unpredictable enough for names that are
// created exclusively: never a secret). From std::random_device on POSIX;
// on Windows from the system's counters, as NT 4.0 and 2000 have no source
// the C++ runtime's random_device reads (it throws there).
std::uint32_t TemporaryNameBits();

// The running process's identifier, part of the names of temporary files.
std::uint32_t ProcessId();

}  // namespace rebind
