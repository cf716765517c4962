// SPDX-License-Identifier: MIT
// The files a command works on, from its arguments (their wildcards
// expanded first on Windows, where the shell leaves them: windows_entry.h):
// each folder replaced by the images it holds, found by their content; and
// the backups a rewrite keeps, told apart.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace rebind {

// What --in-place appends to a file's name for its backup.
constexpr const char* BackupSuffix = ".orig";

// Whether path names a backup of the kind --in-place keeps: FILE.orig.
bool IsBackup(const std::string& path);

// The file a backup keeps the original of: path without its BackupSuffix.
// path must be a backup (IsBackup).
std::string OriginalOf(const std::string& path);

// What a command works on.
struct Inputs {
    std::vector<std::string> Files;    // as given, each folder replaced by its images
    std::vector<std::string> Backups;  // the FILE.orig found in folders, left out of Files
    // What --restore puts back: each file given, and each FILE of a folder
    // that keeps a FILE.orig (not every image there: most have none).
    std::vector<std::string> ToRestore;
    // "DIR: no 32-bit PE image in it" for each folder that holds none (in it,
    // or below it when recursive; backups do not count), or why it could not
    // be listed: errors of the command, whatever it makes of Files.
    std::vector<std::string> Errors;
    // Each folder given, listed and holding images, that keeps no FILE.orig:
    // nothing of it for --restore to put back.
    std::vector<std::string> NoBackupIn;
};

// Each argument that names a folder replaced by the images found in it (by
// content, in name order; its subfolders' too when recursive); any other
// argument kept as it is, to be told later if it names no image.
[[nodiscard]] Inputs ExpandFolders(const std::vector<std::string>& arguments, bool recursive);

// Says each of inputs.Errors on err; whether there was one.
bool SayErrors(const Inputs& inputs, std::ostream& err);

}  // namespace rebind
