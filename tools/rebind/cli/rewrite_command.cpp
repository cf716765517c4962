// SPDX-License-Identifier: MIT
// The rewrite and restore commands: each file read whole, rebound in memory,
// and written through a temporary file renamed into place, so that a failure
// leaves what was there.
#include "cli/commands.h"

#include "check/check.h"
#include "cli/inputs.h"
#include "system/file_system.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace rebind {

namespace {

// The line that ends a run of several files: how many, and how many came to
// each outcome, in the order given (an outcome none came to is left out).
void PrintSummary(std::size_t files, const std::vector<std::pair<std::string, std::size_t>>& outcomes)
{
    std::cout << "tesmo-rebind: " << files << " files";
    const char* separator = ": ";
    for (const auto& [outcome, count] : outcomes) {
        if (count > 0) {
            std::cout << separator << count << ' ' << outcome;
            separator = ", ";
        }
    }
    std::cout << '\n';
}

// What became of one file of a rewrite or a restore.
enum Outcome : std::size_t { Done, NothingToDo, Failed, Outcomes };

// Why --in-place does not write over backup: file has something to do, so
// it is not what rebinding backup gave, and backup is not its original.
std::string BackupInTheWay(const std::string& file, const std::vector<std::uint8_t>& bytes, const std::string& backup)
{
    std::error_code code;
    if (fs::is_regular_file(fs::symlink_status(backup, code))) {
        const Expected<std::vector<std::uint8_t>> kept = ReadFile(backup);
        if (kept && *kept == bytes) {
            return backup + " exists already, a copy of " + file + " as it is: remove it, then run again";
        }
    }
    return backup + " exists already, and " + file + " was not rebound from it: it is a stale backup, or another" +
           " file's; move it away or remove it, then run again";
}

// Rebinds file into output (which may be file itself, never another name of
// it); backup, when not empty, receives the original first, and must not
// exist yet. On failure file is as it was and no backup is kept.
Outcome RewriteFile(const std::string& file, const std::string& output, const std::string& backup, bool copyWhenNothing,
                    const RebindOptions& options)
{
    std::error_code code;
    // Renamed over, a link would become a file and what it names stay as
    // it was.
    if (output == file && fs::is_symlink(fs::symlink_status(file, code))) {
        std::cerr << file << ": refused: a symbolic link (to " << fs::read_symlink(file, code).string()
                  << "), which rewriting in place would replace with a file: name the file it links to\n";
        return Failed;
    }
    const Expected<std::vector<std::uint8_t>> read = ReadFile(file);
    if (!read) {
        std::cerr << file << ": " << read.TakeError().Text << '\n';
        return Failed;
    }
    const std::vector<std::uint8_t>& bytes = *read;
    RebindResult result = RebindImage(ByteView{bytes.data(), bytes.size()}, options);
    const RebindOutcome outcome = result.Outcome;
    std::vector<std::string>& messages = result.Messages;
    if (outcome == RebindOutcome::Refused) {
        Print(std::cerr, file, messages);
        return Failed;
    }
    if (outcome == RebindOutcome::NothingToDo) {
        if (copyWhenNothing) {
            if (Failure failed = WriteFileSafely(output, bytes, file)) {
                std::cerr << file << ": " << failed->Text << '\n';
                return Failed;
            }
        }
        Print(std::cout, file, messages);
        return NothingToDo;
    }
    // A read-only file is one its owner meant to keep: the rename would
    // replace it all the same (and root may write it anyway), so its mode
    // decides, not whether it could be written.
    const fs::perms mode = fs::status(file, code).permissions();
    if (output == file && !code && (mode & fs::perms::owner_write) == fs::perms::none) {
        std::cerr << file
                  << ": refused: the file is read-only; make it writable first (chmod u+w, or attrib -r on "
                     "Windows) to rewrite it in place, or write the result elsewhere with -o\n";
        return Failed;
    }
    if (!backup.empty()) {
        // Looked for only now: a file with nothing to do is not written, so it
        // needs no backup, and an old one beside it stays as it is.
        // A link there counts, even one that names nothing.
        if (fs::exists(fs::symlink_status(backup, code))) {
            std::cerr << file << ": refused: " << BackupInTheWay(file, bytes, backup) << '\n';
            return Failed;
        }
        if (Failure failed = WriteFileSafely(backup, bytes, file)) {
            std::cerr << file << ": " << failed->Text << " (" << file << " left as it was)\n";
            return Failed;
        }
        messages.push_back("the original kept as " + backup);
    }
    if (Failure failed = WriteFileSafely(output, result.Bytes, file)) {
        std::error_code ignored;
        if (!backup.empty()) {
            fs::remove(backup, ignored);  // written just now, for a file that stays as it was
        }
        std::cerr << file << ": " << failed->Text;
        if (output == file) {
            std::cerr << " (" << file << " left as it was" << (backup.empty() ? "" : ", and no backup kept") << ')';
        }
        std::cerr << '\n';
        return Failed;
    }
    if (output != file) {
        messages.push_back("written to " + output);
    }
    Print(std::cout, file, messages);
    return Done;
}

// Puts file.orig back in file's place, only when file is exactly what
// rebinding file.orig gives: a stale backup, or another file's, would put
// the wrong program there.
Outcome RestoreFile(const std::string& file)
{
    const std::string backup = file + BackupSuffix;
    std::error_code code;
    if (!fs::exists(fs::symlink_status(backup, code))) {
        std::cerr << file << ": refused: no " << backup << " to restore";
        if (IsBackup(file)) {
            std::cerr << " (name the rebound file, " << OriginalOf(file) << ", not its backup)";
        }
        std::cerr << '\n';
        return Failed;
    }
    for (const std::string& path : {file, backup}) {
        // Renamed over, or renamed, a link would not restore what it names.
        if (fs::is_symlink(fs::symlink_status(path, code))) {
            std::cerr << file << ": refused: " << path << " is a symbolic link (to "
                      << fs::read_symlink(path, code).string() << "), which --in-place never writes\n";
            return Failed;
        }
    }
    const Expected<std::vector<std::uint8_t>> current = ReadFile(file);
    if (!current) {
        std::cerr << file << ": " << current.TakeError().Text << '\n';
        return Failed;
    }
    const Expected<std::vector<std::uint8_t>> original = ReadFile(backup);
    if (!original) {
        std::cerr << file << ": " << backup << ": " << original.TakeError().Text << '\n';
        return Failed;
    }
    // With --strip-signature or without, the rewrite gives the same bytes,
    // but for a signed original, which only --strip-signature rewrites: this
    // one rewrite is what either could have given.
    RebindOptions options;
    options.StripSignature = true;
    const RebindResult rebound = RebindImage(ByteView{original->data(), original->size()}, options);
    if (rebound.Outcome != RebindOutcome::Rewritten || rebound.Bytes != *current) {
        std::cerr << file << ": refused: it is not what rebinding " << backup << " gives, so " << backup
                  << " is not its original (a stale backup, or another file's): both left as they are\n";
        return Failed;
    }
    if (!RenameOver(backup, file, &code)) {
        std::cerr << file << ": cannot restore " << backup << ": " << code.message() << '\n';
        return Failed;
    }
    std::cout << file << ": restored from " << backup << '\n';
    return Done;
}

// Handles each file on its own, then counts the outcomes after several.
int EachFile(const std::vector<std::string>& files, const char* done,
             const std::function<Outcome(const std::string&)>& handle)
{
    std::size_t counts[Outcomes] = {};
    for (const std::string& file : files) {
        ++counts[handle(file)];
    }
    if (files.size() > 1) {
        PrintSummary(files.size(),
                     {{done, counts[Done]}, {"with nothing to do", counts[NothingToDo]}, {"failed", counts[Failed]}});
    }
    return counts[Failed] > 0 ? StatusError : StatusOk;
}

}  // namespace

int RewriteTo(const std::string& file, const std::string& output, const RebindOptions& options)
{
    // Another name of FILE would make -o a rewrite in place without a
    // backup: compared as files, not as names.
    if (IsSameFile(file, output)) {
        std::cerr << file << ": refused: -o " << output << " is " << file
                  << " itself (-o writes another file): --in-place rewrites a file in its place, keeping " << file
                  << BackupSuffix << '\n';
        return StatusError;
    }
    const Outcome outcome = RewriteFile(file, output, std::string(), true, options);
    return outcome == Failed ? StatusError : StatusOk;
}

int RewriteInPlace(const Inputs& inputs, bool keepBackups, const RebindOptions& options)
{
    const bool failed = SayErrors(inputs);
    const int status = EachFile(inputs.Files, "rebound", [&](const std::string& file) {
        return RewriteFile(file, file, keepBackups ? file + BackupSuffix : std::string(), false, options);
    });
    return failed ? StatusError : status;
}

int Restore(const Inputs& inputs)
{
    const bool failed = SayErrors(inputs);
    const int status = EachFile(inputs.ToRestore, "restored", RestoreFile);
    return failed ? StatusError : status;
}

}  // namespace rebind
