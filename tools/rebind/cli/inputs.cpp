// SPDX-License-Identifier: MIT
#include "cli/inputs.h"

#include "image/pe_file.h"
#include "system/file_system.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

namespace rebind {

namespace {

// Whether the file at path starts as a 32-bit PE image does: "MZ", then
// "PE\0\0" and the i386 machine where its DOS header points. Reads only
// those bytes, each record through the accessor, as every read of a file's
// content.
bool LooksLikeImage(const std::string& path)
{
    struct Signature {
        char Pe[4];  // "PE\0\0"
        std::uint16_t Machine;
    };
    static_assert(sizeof(Signature) == 6, "the signature and the machine, as the file holds them");
    const std::vector<std::uint8_t> prefix = ReadPart(path, 0, sizeof(DosHeader));
    DosHeader dos;
    Signature signature;
    if (!ReadRecord(ByteView{prefix.data(), prefix.size()}, 0, &dos) || dos.Magic != ('M' | 'Z' << 8)) {
        return false;
    }
    const std::vector<std::uint8_t> header = ReadPart(path, dos.NewHeaderOffset, sizeof(Signature));
    return ReadRecord(ByteView{header.data(), header.size()}, 0, &signature) &&
           std::memcmp(signature.Pe, "PE\0\0", sizeof signature.Pe) == 0 && signature.Machine == MachineI386;
}

// The images of a folder, in name order; its subfolders' in place when
// recursive. A backup (FILE.orig) is left out, and named in *backups: it is
// neither rewritten nor one of the files that ship. Returns why the folder
// itself could not be listed, if it could not (a subfolder that cannot be
// listed counts as empty). visited holds the folders listed already, as the
// system identifies them: a link back up the tree, or a second link to one
// folder, is not walked again.
Failure AddFolder(const std::string& folder, bool recursive, std::vector<std::string>* files,
                  std::vector<std::string>* backups, std::set<std::string>* visited)
{
    if (!visited->insert(FileKey(folder)).second) {
        return std::nullopt;
    }
    Expected<std::vector<std::string>> listed = ListFolder(folder);
    if (!listed) {
        return listed.TakeError();
    }
    std::vector<std::string>& names = *listed;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string entry = JoinPath(folder, name);
        const FileKind kind = KindOf(entry);
        if (kind == FileKind::Folder) {
            if (recursive) {
                AddFolder(entry, recursive, files, backups, visited);
            }
        } else if (kind == FileKind::File && LooksLikeImage(entry)) {
            (IsBackup(entry) ? backups : files)->push_back(entry);
        }
    }
    return std::nullopt;
}

}  // namespace

bool IsBackup(const std::string& path)
{
    const std::string name = NameOf(path);
    const std::size_t suffix = std::string(BackupSuffix).size();
    // ".orig" alone is a name, not an extension.
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, BackupSuffix) == 0;
}

std::string OriginalOf(const std::string& path)
{
    return path.substr(0, path.size() - std::string(BackupSuffix).size());
}

Inputs ExpandFolders(const std::vector<std::string>& arguments, bool recursive)
{
    Inputs inputs;
    for (const std::string& argument : arguments) {
        if (KindOf(argument) != FileKind::Folder) {
            inputs.Files.push_back(argument);
            inputs.ToRestore.push_back(argument);
            continue;
        }
        const std::size_t before = inputs.Files.size();
        const std::size_t backupsBefore = inputs.Backups.size();
        std::set<std::string> visited;
        if (const Failure listed = AddFolder(argument, recursive, &inputs.Files, &inputs.Backups, &visited)) {
            inputs.Errors.push_back(argument + ": cannot list the folder: " + listed->Text);
        } else if (inputs.Files.size() == before) {
            // Most likely the wrong folder named: a script must not pass.
            inputs.Errors.push_back(argument + ": no 32-bit PE image in it");
        } else if (inputs.Backups.size() == backupsBefore) {
            inputs.NoBackupIn.push_back(argument);
        }
        for (std::size_t i = backupsBefore; i < inputs.Backups.size(); ++i) {
            const std::string& backup = inputs.Backups[i];
            inputs.ToRestore.push_back(OriginalOf(backup));
        }
    }
    return inputs;
}

bool SayErrors(const Inputs& inputs, std::ostream& err)
{
    for (const std::string& error : inputs.Errors) {
        err << error << '\n';
    }
    return !inputs.Errors.empty();
}

}  // namespace rebind
