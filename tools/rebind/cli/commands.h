// SPDX-License-Identifier: MIT
// The commands main dispatches to, on the files of the command line with
// its folders expanded (inputs.h): the check (check_command.cpp), and the
// rewrite and the restore (rewrite_command.cpp). Each says the inputs'
// errors first, handles every file on its own, and returns the exit status,
// the worst of all files (StatusError after an input error).
#pragma once

#include "check/process_view.h"
#include "check/report_print.h"
#include "cli/inputs.h"
#include "rewrite/rebind.h"
#include "target/target.h"

#include <ostream>
#include <string>
#include <vector>

namespace rebind {

struct CheckOptions {
    SearchOptions Search;
    bool Json = false;
    // The target: --target, --cpu and what the --system folders tell.
    TargetChoice Target;
    bool Verbose = false;  // --verbose: every address of each finding
};

// Each command writes what it did on out and what failed on err (main
// passes std::cout and std::cerr; a test, streams of its own).

// --check: each file's lines, then each process of the programs given (a
// DLL none of them loads stands alone), then after several files a summary;
// or with options.Json, all of it as one JSON document (its status is the
// exit status). The backups found, left out of the check, are warned of:
// they would ship.
int Check(const Inputs& inputs, const CheckOptions& options, std::ostream& out, std::ostream& err);

// A --json run refused before it checks anything (a wrong command line):
// the document with complaint as its one error, status StatusError, on
// out. Returns StatusError. The caller says complaint on stderr.
int CheckRefused(const std::string& complaint, std::ostream& out);

// FILE -o OUT: file rebound into output, a copy when there is nothing to
// do; refused when output is file itself under any name.
int RewriteTo(const std::string& file, const std::string& output, const RebindOptions& options, std::ostream& out,
              std::ostream& err);

// --in-place: each file rewritten in its place, its original kept as
// FILE.orig when keepBackups (the backups found are left alone); a summary
// after several.
int RewriteInPlace(const Inputs& inputs, bool keepBackups, const RebindOptions& options, std::ostream& out,
                   std::ostream& err);

// --restore: each file put back from its FILE.orig, then each file that a
// backup found in a folder is of; a summary after several. A folder given
// that keeps no backup is an error, as a FILE without one is refused.
int Restore(const Inputs& inputs, std::ostream& out, std::ostream& err);

}  // namespace rebind
