// SPDX-License-Identifier: MIT
// The commands main dispatches to, on the files of the command line with
// its folders expanded (inputs.h): the check (check_command.cpp), and the
// rewrite and the restore (rewrite_command.cpp). Each handles every file on
// its own and returns the exit status, the worst of all files.
#pragma once

#include "process_view.h"
#include "rebind.h"

#include <ostream>
#include <string>
#include <vector>

namespace rebind {

struct CheckOptions {
    SearchOptions Search;
    bool Json = false;
};

// --check: each file's lines, then each process of the programs given (a
// DLL none of them loads stands alone), then after several files a summary;
// or with options.Json, all of it as one JSON document. backups, left out of
// files, are warned of: they would ship.
int Check(const std::vector<std::string>& files, const std::vector<std::string>& backups, const CheckOptions& options);

// FILE -o OUT: file rebound into output, a copy when there is nothing to
// do; refused when output is file itself under any name.
int RewriteTo(const std::string& file, const std::string& output, const RebindOptions& options);

// --in-place: each file rewritten in its place, its original kept as
// FILE.orig when keepBackups; a summary after several.
int RewriteInPlace(const std::vector<std::string>& files, bool keepBackups, const RebindOptions& options);

// --restore: each file put back from its FILE.orig, and each file a backup
// found in a folder is of (backups, as ExpandFolders found them); a summary
// after several.
int Restore(const std::vector<std::string>& files, const std::vector<std::string>& backups);

// Each line as "FILE: line", the form of every message about one file.
inline void Print(std::ostream& stream, const std::string& file, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        stream << file << ": " << line << '\n';
    }
}

}  // namespace rebind
