// SPDX-License-Identifier: MIT
// The files a command works on, from its arguments: wildcards expanded where
// the shell leaves them, each folder replaced by the images it holds, found
// by their content; and the backups a rewrite keeps, told apart.
#pragma once

#include <string>
#include <vector>

namespace rebind {

// What --in-place appends to a file's name for its backup.
constexpr const char* BackupSuffix = ".orig";

// Whether path names a backup of the kind --in-place keeps: FILE.orig.
bool IsBackup(const std::string& path);

// cmd hands a program its arguments as typed: "*.exe" is expanded here, in
// the last part of a path, in name order. An argument that matches nothing
// stays as it is, to be told it names no file.
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments);

// Files as given, each folder replaced by its images.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& arguments, bool recursive,
                                       std::vector<std::string>* backups);

}  // namespace rebind
