// SPDX-License-Identifier: MIT
// tesmo-rebind: the command line. Reads each file whole, hands its bytes to
// the check or the rewrite, and writes results through a temporary file in
// the same folder renamed into place, so that a failure leaves what was there.
#include "rebind.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: tesmo-rebind --check FILE...\n"
    "       tesmo-rebind [--strip-signature] FILE -o OUT\n"
    "       tesmo-rebind --in-place [--no-backup] [--strip-signature] FILE...\n"
    "\n"
    "Makes 32-bit PE images (programs and DLLs) import NtCreateKeyedEvent,\n"
    "NtOpenKeyedEvent, NtReleaseKeyedEvent and NtWaitForKeyedEvent from tesmo.dll\n"
    "instead of ntdll.dll. Every other import, the code and the data stay as they are.\n"
    "\n"
    "  --check            change nothing; say where each of the four comes from.\n"
    "                     Exit 0 when every file takes them from tesmo.dll only (or not\n"
    "                     at all), 1 when one takes one from elsewhere, 2 when a file\n"
    "                     is not a readable 32-bit PE image\n"
    "  -o OUT             write the rebound image to OUT (a copy when there is nothing\n"
    "                     to do); FILE stays as it was\n"
    "  --in-place         rewrite each FILE, keeping its original as FILE.orig\n"
    "  --no-backup        with --in-place: keep no FILE.orig\n"
    "  --strip-signature  remove an Authenticode signature (a rewrite voids it anyway)\n"
    "\n"
    "A rewrite exits 0 when done or when there is nothing to do, 2 on an error,\n"
    "with nothing written.\n";

bool ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error)
{
    std::error_code code;
    if (!fs::is_regular_file(path, code)) {
        *error = code ? code.message() : "not a regular file";
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, code);
    if (code) {
        *error = code.message();
        return false;
    }
    if (size > 0xFFFFFFFFu) {
        *error = "larger than any PE image can be";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes->resize(static_cast<std::size_t>(size));
    if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
        *error = "cannot be read";
        return false;
    }
    return true;
}

// Writes bytes to path through path.tesmo-rebind-tmp, renamed over path
// once written whole; takes permissions from like. Nothing is left behind on
// failure.
bool WriteFileSafely(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& like,
                     std::string* error)
{
    const std::string temporary = path + ".tesmo-rebind-tmp";
    {
        // A leftover of a killed run goes first: never written through a link.
        std::error_code leftover;
        fs::remove(temporary, leftover);
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            *error = "cannot create " + temporary;
            return false;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            *error = "cannot write " + temporary + " (is the disk full?)";
            return false;
        }
    }
    std::error_code code;
    const fs::perms perms = fs::status(like, code).permissions();
    if (!code) {
        fs::permissions(temporary, perms, code);  // best effort: Windows has little of it
    }
    fs::rename(temporary, path, code);
    if (code) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        *error = "cannot rename " + temporary + " to " + path + ": " + code.message();
        return false;
    }
    return true;
}

void Print(std::ostream& stream, const std::string& file, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        stream << file << ": " << line << '\n';
    }
}

int Check(const std::vector<std::string>& files)
{
    int worst = rebind::kStatusOk;
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        std::vector<std::string> lines;
        rebind::Status status;
        if (!ReadFile(file, &bytes, &error)) {
            lines.push_back(error);
            status = rebind::kStatusError;
        } else {
            status = rebind::CheckImage(rebind::ByteView{bytes.data(), bytes.size()}, &lines);
        }
        Print(status == rebind::kStatusError ? std::cerr : std::cout, file, lines);
        worst = std::max<int>(worst, status);
    }
    return worst;
}

// Rebinds file into output (which may be file itself); backup, when not
// empty, receives the original first, and must not exist yet.
int Rewrite(const std::string& file, const std::string& output, const std::string& backup, bool copyWhenNothing,
            const rebind::RebindOptions& options)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    std::error_code code;
    // Renamed over, a link would become a file and what it names stay as
    // it was.
    if (output == file && fs::is_symlink(fs::symlink_status(file, code))) {
        std::cerr << file << ": refused: a symbolic link (to " << fs::read_symlink(file, code).string()
                  << "), which rewriting in place would replace with a file: name the file it links to\n";
        return rebind::kStatusError;
    }
    if (!ReadFile(file, &bytes, &error)) {
        std::cerr << file << ": " << error << '\n';
        return rebind::kStatusError;
    }
    std::vector<std::uint8_t> rebound;
    std::vector<std::string> messages;
    const rebind::RebindOutcome outcome = rebind::RebindImage(rebind::ByteView{bytes.data(), bytes.size()}, options,
                                                              &rebound, &messages);
    if (outcome == rebind::RebindOutcome::kRefused) {
        Print(std::cerr, file, messages);
        return rebind::kStatusError;
    }
    if (outcome == rebind::RebindOutcome::kNothingToDo) {
        if (copyWhenNothing && !WriteFileSafely(output, bytes, file, &error)) {
            std::cerr << file << ": " << error << '\n';
            return rebind::kStatusError;
        }
        Print(std::cout, file, messages);
        return rebind::kStatusOk;
    }
    // A read-only file is one its owner meant to keep: the rename would
    // replace it all the same (and root may write it anyway), so its mode
    // decides, not whether it could be written.
    const fs::perms mode = fs::status(file, code).permissions();
    if (output == file && !code && (mode & fs::perms::owner_write) == fs::perms::none) {
        std::cerr << file
                  << ": refused: the file is read-only; make it writable first (chmod u+w, or attrib -r on "
                     "Windows) to rewrite it in place, or write the result elsewhere with -o\n";
        return rebind::kStatusError;
    }
    if (!backup.empty()) {
        // Looked for only now: a file with nothing to do is not written, so it
        // needs no backup, and an old one beside it stays as it is.
        // A link there counts, even one that names nothing.
        if (fs::exists(fs::symlink_status(backup, code))) {
            std::cerr << file << ": refused: " << backup << " exists already (--no-backup rewrites without one)\n";
            return rebind::kStatusError;
        }
        if (!WriteFileSafely(backup, bytes, file, &error)) {
            std::cerr << file << ": " << error << '\n';
            return rebind::kStatusError;
        }
        messages.push_back("the original kept as " + backup);
    }
    if (!WriteFileSafely(output, rebound, file, &error)) {
        std::cerr << file << ": " << error << '\n';
        return rebind::kStatusError;
    }
    if (output != file) {
        messages.push_back("written to " + output);
    }
    Print(std::cout, file, messages);
    return rebind::kStatusOk;
}

int Usage(const std::string& complaint)
{
    std::cerr << "tesmo-rebind: " << complaint << "\n" << kUsage;
    return rebind::kStatusError;
}

}  // namespace

int main(int argc, char** argv)
{
    bool check = false, inPlace = false, noBackup = false;
    rebind::RebindOptions options;
    std::string output;
    std::vector<std::string> files;
    bool optionsDone = false;
    // The options that take no value, each setting its flag.
    const struct {
        const char* Name;
        bool* Flag;
    } switches[] = {{"--check", &check},
                    {"--in-place", &inPlace},
                    {"--no-backup", &noBackup},
                    {"--strip-signature", &options.StripSignature}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto named = std::find_if(std::begin(switches), std::end(switches),
                                        [&arg](const auto& option) { return arg == option.Name; });
        if (optionsDone || arg.empty() || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (named != std::end(switches)) {
            *named->Flag = true;
        } else if (arg == "-o") {
            if (i + 1 == argc) {
                return Usage("-o needs a file name");
            }
            output = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return rebind::kStatusOk;
        } else {
            return Usage("unknown option " + arg);
        }
    }
    if (files.empty()) {
        return Usage("no file given");
    }
    if (check) {
        if (inPlace || !output.empty() || noBackup || options.StripSignature) {
            return Usage("--check changes nothing and takes no other option");
        }
        return Check(files);
    }
    if (inPlace) {
        if (!output.empty()) {
            return Usage("--in-place and -o exclude each other");
        }
        int worst = rebind::kStatusOk;
        for (const std::string& file : files) {
            worst = std::max(worst, Rewrite(file, file, noBackup ? std::string() : file + ".orig", false, options));
        }
        return worst;
    }
    if (output.empty() || files.size() != 1) {
        return Usage("a rewrite takes one FILE and -o OUT, or --in-place and FILE...");
    }
    if (noBackup) {
        return Usage("--no-backup goes with --in-place");
    }
    return Rewrite(files[0], output, std::string(), true, options);
}
