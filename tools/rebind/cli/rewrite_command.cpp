// SPDX-License-Identifier: MIT
// The rewrite and restore commands: each file read whole, rebound in memory,
// and written through a temporary file renamed into place, so that a failure
// leaves what was there.
#include "cli/commands.h"

#include "cli/inputs.h"
#include "support/status.h"
#include "system/file_system.h"

#include <functional>
#include <ostream>
#include <system_error>
#include <utility>

namespace rebind {

namespace {

// The line that ends a run of several files: how many, and how many came to
// each outcome, in the order given (an outcome none came to is left out).
void PrintSummary(std::ostream& out, std::size_t files,
                  const std::vector<std::pair<std::string, std::size_t>>& outcomes)
{
    out << "tesmo-rebind: " << files << " files";
    const char* separator = ": ";
    for (const auto& [outcome, count] : outcomes) {
        if (count > 0) {
            out << separator << count << ' ' << outcome;
            separator = ", ";
        }
    }
    out << '\n';
}

// " (to TARGET)" for the link at path, where its target can be read.
std::string LinkNamed(const std::string& path)
{
    const std::string target = LinkTarget(path);
    return target.empty() ? std::string() : " (to " + target + ")";
}

// What became of one file of a rewrite or a restore: refused (the tool
// would not, and said why) is told apart from failed (it could not).
enum Outcome : std::size_t { Done, NothingToDo, Refused, Failed, Outcomes };

// Where a command writes: what it did, and what failed.
struct Streams {
    std::ostream& Out;
    std::ostream& Err;
};

// Why --in-place does not write over backup: file has something to do, so
// it is not what rebinding backup gave, and backup is not its original.
std::string BackupInTheWay(const std::string& file, const std::vector<std::uint8_t>& bytes, const std::string& backup)
{
    if (LinkKindOf(backup) == FileKind::File) {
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
                    const RebindOptions& options, Streams s)
{
    // Renamed over, a link would become a file and what it names stay as
    // it was.
    if (output == file && LinkKindOf(file) == FileKind::Link) {
        s.Err << file << ": refused: a symbolic link" << LinkNamed(file)
              << ", which rewriting in place would replace with a file: name the file it links to\n";
        return Refused;
    }
    const Expected<std::vector<std::uint8_t>> read = ReadFile(file);
    if (!read) {
        s.Err << file << ": " << read.TakeError().Text << '\n';
        return Failed;
    }
    const std::vector<std::uint8_t>& bytes = *read;
    RebindResult result = RebindImage(ByteView{bytes.data(), bytes.size()}, options);
    const RebindOutcome outcome = result.Outcome;
    std::vector<std::string>& messages = result.Messages;
    if (outcome == RebindOutcome::Refused) {
        Print(s.Err, file, messages);
        // What the tool will not do is refused; an image it cannot read failed.
        return result.Refusal && result.Refusal->Kind == ErrorKind::Refused ? Refused : Failed;
    }
    if (outcome == RebindOutcome::NothingToDo) {
        if (copyWhenNothing) {
            if (Failure failed = WriteFileSafely(output, bytes, file)) {
                s.Err << file << ": " << failed->Text << '\n';
                return Failed;
            }
        }
        Print(s.Out, file, messages);
        return NothingToDo;
    }
    // A read-only file is one its owner meant to keep: the rename would
    // replace it all the same (and root may write it anyway), so its mode
    // decides, not whether it could be written.
    if (output == file && IsReadOnly(file)) {
        s.Err << file
              << ": refused: the file is read-only; make it writable first (chmod u+w, or attrib -r on "
                 "Windows) to rewrite it in place, or write the result elsewhere with -o\n";
        return Refused;
    }
    if (!backup.empty()) {
        // Looked for only now: a file with nothing to do is not written, so it
        // needs no backup, and an old one beside it stays as it is.
        // A link there counts, even one that names nothing.
        if (LinkKindOf(backup) != FileKind::None) {
            s.Err << file << ": refused: " << BackupInTheWay(file, bytes, backup) << '\n';
            return Refused;
        }
        if (Failure failed = WriteFileSafely(backup, bytes, file)) {
            s.Err << file << ": " << failed->Text << " (" << file << " left as it was)\n";
            return Failed;
        }
        messages.push_back("the original kept as " + backup);
    }
    if (Failure failed = WriteFileSafely(output, result.Bytes, file)) {
        if (!backup.empty()) {
            RemoveFile(backup);  // written just now, for a file that stays as it was
        }
        s.Err << file << ": " << failed->Text;
        if (output == file) {
            s.Err << " (" << file << " left as it was" << (backup.empty() ? "" : ", and no backup kept") << ')';
        }
        s.Err << '\n';
        return Failed;
    }
    if (output != file) {
        messages.push_back("written to " + output);
    }
    Print(s.Out, file, messages);
    return Done;
}

// Puts file.orig back in file's place, only when file is exactly what
// rebinding file.orig gives: a stale backup, or another file's, would put
// the wrong program there.
Outcome RestoreFile(const std::string& file, Streams s)
{
    const std::string backup = file + BackupSuffix;
    if (LinkKindOf(backup) == FileKind::None) {
        s.Err << file << ": refused: no " << backup << " to restore";
        if (IsBackup(file)) {
            s.Err << " (name the rebound file, " << OriginalOf(file) << ", not its backup)";
        }
        s.Err << '\n';
        return Refused;
    }
    for (const std::string& path : {file, backup}) {
        // Renamed over, or renamed, a link would not restore what it names.
        if (LinkKindOf(path) == FileKind::Link) {
            s.Err << file << ": refused: " << path << " is a symbolic link" << LinkNamed(path)
                  << ", which --in-place never writes\n";
            return Refused;
        }
    }
    const Expected<std::vector<std::uint8_t>> current = ReadFile(file);
    if (!current) {
        s.Err << file << ": " << current.TakeError().Text << '\n';
        return Failed;
    }
    const Expected<std::vector<std::uint8_t>> original = ReadFile(backup);
    if (!original) {
        s.Err << file << ": " << backup << ": " << original.TakeError().Text << '\n';
        return Failed;
    }
    // With --strip-signature or without, the rewrite gives the same bytes,
    // but for a signed original, which only --strip-signature rewrites: this
    // one rewrite is what either could have given.
    RebindOptions options;
    options.StripSignature = true;
    // A --subsystem-version rewrite gave the program the version it has now.
    const Expected<PeImage> now = ParseImage(ByteView{current->data(), current->size()});
    if (now && !IsDllImage(*now)) {  // a DLL's is left as it is
        options.SubsystemVersion = HeaderVersion{now->Optional.MajorSubsystemVersion,
                                                 now->Optional.MinorSubsystemVersion};
    }
    const RebindResult rebound = RebindImage(ByteView{original->data(), original->size()}, options);
    if (rebound.Outcome != RebindOutcome::Rewritten || rebound.Bytes != *current) {
        s.Err << file << ": refused: it is not what rebinding " << backup << " gives, so " << backup
              << " is not its original (a stale backup, or another file's): both left as they are\n";
        return Refused;
    }
    if (const Failure renamed = RenameOver(backup, file)) {
        s.Err << file << ": cannot restore " << backup << ": " << renamed->Text << '\n';
        return Failed;
    }
    s.Out << file << ": restored from " << backup << '\n';
    return Done;
}

// Handles each file on its own, then counts the outcomes after several.
int EachFile(const std::vector<std::string>& files, const char* done,
             const std::function<Outcome(const std::string&)>& handle, std::ostream& out)
{
    std::size_t counts[Outcomes] = {};
    for (const std::string& file : files) {
        ++counts[handle(file)];
    }
    if (files.size() > 1) {
        PrintSummary(out, files.size(),
                     {{done, counts[Done]},
                      {"with nothing to do", counts[NothingToDo]},
                      {"refused", counts[Refused]},
                      {"failed", counts[Failed]}});
    }
    return counts[Failed] + counts[Refused] > 0 ? StatusError : StatusOk;
}

}  // namespace

int RewriteTo(const std::string& file, const std::string& output, const RebindOptions& options, std::ostream& out,
              std::ostream& err)
{
    // Another name of FILE would make -o a rewrite in place without a
    // backup: compared as files, not as names.
    if (IsSameFile(file, output)) {
        err << file << ": refused: -o " << output << " is " << file
            << " itself (-o writes another file): --in-place rewrites a file in its place, keeping " << file
            << BackupSuffix << '\n';
        return StatusError;
    }
    const Outcome outcome = RewriteFile(file, output, std::string(), true, options, {out, err});
    return outcome == Failed || outcome == Refused ? StatusError : StatusOk;
}

int RewriteInPlace(const Inputs& inputs, bool keepBackups, const RebindOptions& options, std::ostream& out,
                   std::ostream& err)
{
    const bool failed = SayErrors(inputs, err);
    const int status = EachFile(
        inputs.Files, "rebound",
        [&](const std::string& file) {
            return RewriteFile(file, file, keepBackups ? file + BackupSuffix : std::string(), false, options,
                               {out, err});
        },
        out);
    return failed ? StatusError : status;
}

int Restore(const Inputs& inputs, std::ostream& out, std::ostream& err)
{
    bool failed = SayErrors(inputs, err);
    // As a FILE without its backup is refused, so is a folder without one.
    for (const std::string& folder : inputs.NoBackupIn) {
        err << folder << ": refused: no backup (FILE" << BackupSuffix << ") in it to restore\n";
        failed = true;
    }
    const int status = EachFile(
        inputs.ToRestore, "restored",
        [&](const std::string& file) {
            return RestoreFile(file, {out, err});
        },
        out);
    return failed ? StatusError : status;
}

}  // namespace rebind
