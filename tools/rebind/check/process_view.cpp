// SPDX-License-Identifier: MIT
#include "check/process_view.h"

#include "rewrite/rebind.h"
#include "system/file_system.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace rebind {

namespace {

// What a rewrite of the image comes to, as the rewrite decides it (the
// plan's answer, then the layout's), so that the check advises exactly what
// --in-place would do. The image's bytes must be there.
void DecideRewrite(LoadedImage* image)
{
    const Expected<RewriteAnswer> answer = WhatRewriteWouldDo(image->Model, RebindOptions());
    if (!answer) {
        image->Rewriting = Rewrite::Refused;
        image->Refusal = answer.TakeError().Text;
    } else {
        image->Rewriting = *answer == RewriteAnswer::SomethingToDo ? Rewrite::Possible : Rewrite::NothingToDo;
    }
}

// Whether two files hold the same bytes (false when one cannot be read).
bool SameBytes(const std::string& a, const std::string& b)
{
    const Expected<std::vector<std::uint8_t>> x = ReadFile(a);
    const Expected<std::vector<std::uint8_t>> y = ReadFile(b);
    return x && y && *x == *y;
}

// The regular files of folder by their names as the system compares them
// (FileNameKey: in either case). Names that
// differ only in case are one file on Windows: the first in byte order is
// taken, whatever order the folder lists them in, and the clash is kept.
const std::map<std::string, std::string>& FolderIndex(ImageStore* store, const std::string& folder)
{
    auto found = store->Folders.find(folder);
    if (found != store->Folders.end()) {
        return found->second;
    }
    std::map<std::string, std::string>& index = store->Folders[folder];
    std::vector<std::pair<std::string, std::string>> files;  // name, path
    if (const Expected<std::vector<std::string>> names = ListFolder(folder)) {
        for (const std::string& name : *names) {
            // The working folder's files by their names alone, as given.
            const std::string path = JoinPath(folder, name);
            if (KindOf(path) == FileKind::File) {
                files.emplace_back(name, path);
            }
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& [name, path] : files) {
        const std::string key = FileNameKey(name);
        if (index.emplace(key, path).second) {
            continue;
        }
        CaseClash& clash = store->Clashes[folder][key];
        if (clash.Names.empty()) {
            clash.Folder = folder;
            clash.Names.push_back(NameOf(index[key]));
            clash.SameBytes = true;
        }
        clash.Names.push_back(name);
        clash.SameBytes = clash.SameBytes && SameBytes(index[key], path);
    }
    return index;
}

// The subfolder of folder named part in any case, as Windows finds it; empty
// when there is none.
std::string SubFolder(const std::string& folder, const std::string& part)
{
    if (part == "..") {
        return JoinPath(folder, part);
    }
    if (Expected<std::vector<std::string>> names = ListFolder(folder)) {
        std::sort(names->begin(), names->end());
        const std::string key = FileNameKey(DllFileName(part));
        for (const std::string& name : *names) {
            if (FileNameKey(name) == key && KindOf(JoinPath(folder, name)) == FileKind::Folder) {
                return JoinPath(folder, name);
            }
        }
    }
    return std::string();
}

// Where the end of a chain of forwarders lies.
struct Resolution {
    int Final = -1;    // the module that supplies it (or lacks it)
    std::string Name;  // the function's name there; empty when by ordinal
    std::uint32_t Ordinal = 0;
    int Index = -1;  // of its export in the final module's table, when found
    std::vector<std::string> Through;
    bool Loop = false;    // the forwarders come back to an export passed already
    std::string Missing;  // why it is not there, when not
};

// Builds one process: each module found once, its imports and its own
// forwarders followed (Follow), every use of the four kept (AddUse).
struct Builder {
    ImageStore* Store;
    const SearchOptions& Options;
    ProcessView& View;
    std::string ProgramFolder;
    std::map<std::string, int> ByKey;
    // The modules whose imports are still to be followed: every module new
    // to the process, however it came in (a forwarder's DLL loads, and
    // imports, as any other).
    std::vector<int> Work;
    // The loops of forwarders said already, each by the exports it goes
    // round: met again from another module of it, it is not said again.
    std::set<std::set<std::pair<int, std::string>>> LoopsSaid;

    const ModuleNode& Module(int index) const { return View.Modules[static_cast<std::size_t>(index)]; }
    std::string FindIn(const std::string& folder, const std::string& key);
    int Ensure(const std::string& name, int parent, Edge via, bool delayed);
    Resolution Resolve(int target, std::string name, std::uint32_t ordinal, bool delayed);
    int FunctionAtEnd(const Resolution& r) const;
    void AddUse(int module, int function, UseHow how, std::uint32_t ordinal, bool delayed, const Resolution& r,
                bool maybe);
    void Import(int module, int dll, const std::string& dllName, const Thunk& t, bool delayed);
    void MissingDll(int module, int dll, const std::string& dllName, bool delayed, Edge via);
    void ImportsFrom(int module, const std::string& dllName, const std::vector<Thunk>& thunks, Edge via, bool delayed);
    void OwnForwarders(int module);
    void Imports(int module);
    void DelayImports(int module);
    bool ProgramFolderIsSystem() const;
    std::string OwnCopyText(const std::string& key) const;
};

// Whether the program lies in a system folder: its DLLs are then the
// system's own, not copies.
bool Builder::ProgramFolderIsSystem() const
{
    for (const std::string& folder : Options.SystemFolders) {
        if (IsSameFile(ProgramFolder.empty() ? "." : ProgramFolder, folder)) {
            return true;
        }
    }
    return false;
}

// The warning of a copy beside the program of a DLL the system loads its own of.
std::string Builder::OwnCopyText(const std::string& key) const
{
    const std::string how = IsNtdll(key) ? "maps its own ntdll.dll into every process"
                                         : "loads its own " + key + " (a KnownDLL) from its system folder";
    return "a copy of " + key + " beside the program, never loaded: " + Options.SystemName + " " + how +
           "; remove it (to take the four from tesmo.dll, rewrite the modules that import them)";
}

// The path of the DLL named key (a ModuleKey) in folder, or empty. A name
// with a folder in it (sub\libfoo.dll) is looked up under folder, each part
// in any case, as the loader does.
std::string Builder::FindIn(const std::string& folder, const std::string& key)
{
    std::string dir = folder;
    std::string rest = key;
    for (std::size_t separator; (separator = rest.find_first_of("\\/")) != std::string::npos;) {
        const std::string part = rest.substr(0, separator);
        rest = rest.substr(separator + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        dir = SubFolder(dir, part);
        if (dir.empty()) {
            return std::string();
        }
    }
    const auto& index = FolderIndex(Store, dir);
    // The name's bytes as the loader reads them, compared as the system
    // compares file names.
    rest = FileNameKey(DllFileName(rest));
    auto at = index.find(rest);
    if (at == index.end()) {
        return std::string();
    }
    auto folderClashes = Store->Clashes.find(dir);
    if (folderClashes != Store->Clashes.end()) {
        auto clash = folderClashes->second.find(rest);
        if (clash != folderClashes->second.end() &&
            std::find(Store->ClashesMet.begin(), Store->ClashesMet.end(), &clash->second) == Store->ClashesMet.end()) {
            Store->ClashesMet.push_back(&clash->second);
        }
    }
    return at->second;
}

int Builder::Ensure(const std::string& name, int parent, Edge via, bool delayed)
{
    const std::string key = ModuleKey(name);
    auto found = ByKey.find(key);
    if (found != ByKey.end()) {
        return found->second;
    }
    ModuleNode node;
    // A forwarder names a DLL without its extension. Shown as the loader
    // reads the name's bytes.
    node.Name = DllFileName(via == Edge::Forwarder ? key : name);
    node.Key = key;
    node.Parent = parent;
    node.Via = via;
    node.Delayed = delayed;
    std::vector<std::string> folders{ProgramFolder};
    folders.insert(folders.end(), Options.SystemFolders.begin(), Options.SystemFolders.end());
    // tesmo.dll is shipped, never the target's own: in none of the folders,
    // it is missing whether or not the target's DLLs are given.
    node.Kind = Options.SystemFolders.empty() && !IsTesmo(key) ? NodeKind::NotFollowed : NodeKind::Missing;
    // The system's own DLLs: a copy beside is never loaded.
    const bool systemsOwn = std::find(Options.SystemsOwn.begin(), Options.SystemsOwn.end(), key) !=
                                Options.SystemsOwn.end() &&
                            !ProgramFolderIsSystem();
    for (std::size_t i = 0; i < folders.size() && node.Path.empty(); ++i) {
        node.Path = FindIn(folders[i], key);
        node.Where = i == 0 ? Place::Beside : Place::System;
        if (i == 0 && systemsOwn && !node.Path.empty()) {
            View.SystemsOwnCopies.push_back({node.Path, OwnCopyText(key)});
            node.Path.clear();
        }
    }
    if (!node.Path.empty()) {
        node.Image = LoadImage(Store, node.Path, false);
        node.Kind = node.Image->Readable ? NodeKind::Found : NodeKind::Unreadable;
    }
    const int index = static_cast<int>(View.Modules.size());
    View.Modules.push_back(node);
    ByKey.emplace(key, index);
    Work.push_back(index);
    if (parent >= 0) {
        View.Modules[static_cast<std::size_t>(parent)].Children.push_back(index);
    }
    if (via == Edge::Forwarder) {
        MissingDll(parent, index, node.Name, delayed, via);
    }
    return index;
}

// Follows an import of name (or of ordinal, when name is empty) from the
// module at target through forwarders to its end, until an export comes
// round again: however long, a chain that does not loop is followed whole.
Resolution Builder::Resolve(int target, std::string name, std::uint32_t ordinal, bool delayed)
{
    Resolution r;
    // The exports passed (module, name or "#ordinal"), in order, and where
    // each is in it: a chain thousands long is followed in n log n.
    std::vector<std::pair<int, std::string>> passed;
    std::map<std::pair<int, std::string>, std::size_t> where;
    for (;;) {
        r.Final = target;
        r.Name = name;
        r.Ordinal = ordinal;
        const ModuleNode& node = Module(target);
        if (node.Kind != NodeKind::Found) {
            if (node.Kind == NodeKind::Missing && !r.Through.empty()) {
                r.Missing = r.Through.back() + " forwards it to " + node.Name + ", which is found nowhere";
            }
            return r;
        }
        const std::string asked = name.empty() ? "ordinal " + std::to_string(ordinal) : name;
        const std::pair<int, std::string> here(target, name.empty() ? "#" + std::to_string(ordinal) : name);
        const auto again = where.find(here);
        if (again != where.end()) {
            r.Loop = true;
            if (LoopsSaid.emplace(passed.begin() + static_cast<std::ptrdiff_t>(again->second), passed.end()).second) {
                r.Missing = "its forwarders go round in a loop: " + Join(r.Through, ", ") + ", then " + node.Name +
                            " again";
            }
            return r;
        }
        where.emplace(here, passed.size());
        passed.push_back(here);
        const ExportTable& exports = node.Image->Model.Exports;
        std::int64_t index = -1;
        if (!name.empty()) {
            auto at = exports.Names.find(name);
            if (at != exports.Names.end()) {
                index = at->second;
            }
        } else if (ordinal >= exports.Base && ordinal - exports.Base < exports.Functions.size() &&
                   exports.Functions[ordinal - exports.Base].Rva != 0) {
            index = ordinal - exports.Base;
        }
        if (index < 0) {
            if (exports.Complete || !exports.Present) {
                r.Missing = r.Through.empty() ? node.Name + " does not export it"
                                              : r.Through.back() + " forwards it to " + asked + " in " + node.Name +
                                                    ", which does not export it";
            }
            return r;
        }
        r.Index = static_cast<int>(index);
        const ExportedFunction& function = exports.Functions[static_cast<std::size_t>(index)];
        if (!function.Forwarded) {
            return r;
        }
        const ForwardTarget& to = function.To;
        if (!to.HasDot || to.Dll.empty()) {
            r.Missing = node.Name + " forwards it to " + function.Target + ", which names no DLL";
            return r;
        }
        r.Through.push_back(node.Name);
        if (to.ByOrdinal) {
            name.clear();
            ordinal = to.Ordinal;
        } else {
            name = to.Name;
        }
        r.Index = -1;
        target = Ensure(to.Dll, target, Edge::Forwarder, delayed);
    }
}

// Which of the four the end of r is, or -1.
int Builder::FunctionAtEnd(const Resolution& r) const
{
    if (!r.Name.empty()) {
        return FunctionIndex(r.Name);
    }
    const ModuleNode& node = Module(r.Final);
    if (node.Kind == NodeKind::Found && r.Index >= 0) {
        const ExportTable& exports = node.Image->Model.Exports;
        for (int f = 0; f < KeyedFunctionCount; ++f) {
            auto at = exports.Names.find(KeyedFunctions[f]);
            if (at != exports.Names.end() && at->second == static_cast<std::uint32_t>(r.Index)) {
                return f;
            }
        }
        return -1;
    }
    Thunk t;
    t.ByOrdinal = true;
    t.Ordinal = static_cast<std::uint16_t>(r.Ordinal);
    return IsTesmo(node.Name) ? TesmoOrdinalFunction(t) : -1;
}

// The one place a use is made: who supplies it is the end of r, unknown
// when that cannot be read; maybe, an ordinal of ntdll.dll that may be one
// of the four, is elsewhere.
void Builder::AddUse(int module, int function, UseHow how, std::uint32_t ordinal, bool delayed, const Resolution& r,
                     bool maybe)
{
    const ModuleNode& end = Module(r.Final);
    KeyedUse use;
    use.Module = module;
    use.Function = function;
    use.How = how;
    use.Ordinal = ordinal;
    use.EndOrdinal = r.Ordinal;
    use.Delayed = delayed;
    use.From = end.Name;
    use.Through = r.Through;
    use.Loop = r.Loop;
    use.By = end.Kind == NodeKind::Unreadable        ? Supplier::Unknown
             : !IsTesmo(end.Name) || maybe || r.Loop ? Supplier::Elsewhere
                                                     : Supplier::Tesmo;
    View.Uses.push_back(use);
}

void Builder::Import(int module, int dll, const std::string& dllName, const Thunk& t, bool delayed)
{
    const Resolution r = Resolve(dll, t.ByOrdinal ? std::string() : t.Name, t.Ordinal, delayed);
    const ModuleNode& end = Module(r.Final);
    const int atEnd = FunctionAtEnd(r);
    // An ordinal of an ntdll.dll not read may be any of them.
    const bool maybe = atEnd < 0 && t.Function < 0 && r.Name.empty() && IsNtdll(end.Name) &&
                       (end.Kind != NodeKind::Found || r.Index < 0);
    const std::string what = t.ByOrdinal ? "ordinal " + std::to_string(t.Ordinal) : t.Name;
    if (!r.Missing.empty()) {
        View.Missing.push_back({module, DllFileName(dllName), what, r.Missing, delayed, Edge::Import});
    }
    if (atEnd >= 0 || t.Function >= 0 || maybe) {
        AddUse(module, atEnd >= 0 ? atEnd : t.Function, t.ByOrdinal ? UseHow::ByOrdinal : UseHow::ByName, t.Ordinal,
               delayed, r, maybe);
    }
}

// The line for a DLL found nowhere, imported by module (or brought in by a
// forwarder of it).
void Builder::MissingDll(int module, int dll, const std::string& dllName, bool delayed, Edge via)
{
    if (Module(dll).Kind == NodeKind::Missing) {
        View.Missing.push_back({module, DllFileName(dllName), std::string(),
                                Options.SystemFolders.empty() ? "not in the program's folder (it is never the system's)"
                                                              : "in neither the program's folder nor a system folder",
                                delayed, via == Edge::Forwarder ? Edge::Forwarder : Edge::Import});
    }
}

// What module imports from one DLL, directly or by a delay-load.
void Builder::ImportsFrom(int module, const std::string& dllName, const std::vector<Thunk>& thunks, Edge via,
                          bool delayed)
{
    const int dll = Ensure(dllName, module, via, delayed);
    MissingDll(module, dll, dllName, delayed, via);
    for (const Thunk& t : thunks) {
        Import(module, dll, dllName, t, delayed);
    }
}

// Its own exports that forward one of the four, or an ordinal of ntdll.dll
// that may be one: shipped beside the program, they are what its importers
// reach.
void Builder::OwnForwarders(int module)
{
    const ModuleNode node = Module(module);
    const ImageModel& model = node.Image->Model;
    for (const Forwarder& f : model.Forwarders) {
        const int dll = Ensure(f.Dll, module, Edge::Forwarder, node.Delayed);
        const Resolution r = Resolve(dll, KeyedFunctions[f.Function], 0, node.Delayed);
        AddUse(module, f.Function, UseHow::Forwarder, 0, node.Delayed, r, false);
        if (!r.Missing.empty()) {
            View.Missing.push_back(
                {module, DllFileName(f.Dll), KeyedFunctions[f.Function], r.Missing, node.Delayed, Edge::Import});
        }
    }
    for (const ExportedFunction& e : model.Exports.Functions) {
        if (!e.Forwarded || !e.To.ByOrdinal || !IsNtdll(e.To.Dll)) {
            continue;
        }
        const int dll = Ensure(e.To.Dll, module, Edge::Forwarder, node.Delayed);
        const Resolution r = Resolve(dll, std::string(), e.To.Ordinal, node.Delayed);
        const int atEnd = FunctionAtEnd(r);
        const bool maybe = atEnd < 0 && (Module(r.Final).Kind != NodeKind::Found || r.Index < 0);
        if (atEnd >= 0 || maybe) {
            AddUse(module, atEnd, UseHow::Forwarder, 0, node.Delayed, r, maybe);
        }
    }
}

void Builder::Imports(int module)
{
    const ModuleNode node = Module(module);
    if (node.Kind != NodeKind::Found) {
        return;
    }
    for (const ImportedDll& d : node.Image->Model.Imports) {
        ImportsFrom(module, d.Dll, d.Thunks, Edge::Import, node.Delayed);
    }
    if (node.Where != Place::System) {
        OwnForwarders(module);
    }
}

void Builder::DelayImports(int module)
{
    const ModuleNode node = Module(module);
    if (node.Kind != NodeKind::Found) {
        return;
    }
    for (const DelayLoadedDll& d : node.Image->Model.DelayImports) {
        ImportsFrom(module, d.Dll, d.Thunks, Edge::DelayLoad, true);
    }
}

}  // namespace

LoadedImage* LoadImage(ImageStore* store, const std::string& path, bool keepBytes)
{
    // One file under two spellings is read once.
    std::unique_ptr<LoadedImage>& slot = store->Images[FileKey(path)];
    if (slot) {
        return slot.get();
    }
    slot = std::make_unique<LoadedImage>();
    LoadedImage& image = *slot;
    image.Path = path;
    Expected<std::vector<std::uint8_t>> bytes = ReadFile(path);
    if (!bytes) {
        image.Error = bytes.TakeError().Text;
        return &image;
    }
    image.Bytes = std::move(*bytes);
    Expected<ImageModel> model = ReadImage(ByteView{image.Bytes.data(), image.Bytes.size()});
    image.Readable = model.HasValue();
    if (!image.Readable) {
        image.Error = model.TakeError().Text;
    } else {
        image.Model = std::move(*model);
        DecideRewrite(&image);
        if (store->AuditAddresses) {
            image.Audit = AuditImage(image.Model.Headers, *store->AuditAddresses);
        }
    }
    if (!keepBytes) {
        DropBytes(&image);
    }
    return &image;
}

void DropBytes(LoadedImage* image)
{
    image->Bytes = std::vector<std::uint8_t>();
    image->Model.Headers.File = ByteView();
}

ProcessView BuildProcess(ImageStore* store, const LoadedImage& root, const SearchOptions& options)
{
    ProcessView view;
    view.RootPath = root.Path;
    view.RootIsDll = IsDllImage(root.Model);
    Builder b{store, options, view, FolderOf(root.Path), {}, {0}, {}};
    ModuleNode node;
    node.Name = NameOf(root.Path);
    node.Key = ModuleKey(node.Name);
    node.Path = root.Path;
    node.Kind = NodeKind::Found;
    node.Where = Place::Given;
    node.Image = &root;
    view.Modules.push_back(node);
    b.ByKey.emplace(node.Key, 0);
    // What loads with the program first, then what its delay-loads bring.
    auto drain = [&]() {
        for (std::size_t next = 0; next < b.Work.size(); ++next) {
            b.Imports(b.Work[next]);
        }
        b.Work.clear();
    };
    drain();
    for (std::size_t i = 0; i < view.Modules.size(); ++i) {
        b.DelayImports(static_cast<int>(i));
        drain();
    }
    for (const ModuleNode& m : view.Modules) {
        if (m.Kind == NodeKind::Found && m.Where != Place::System && m.Image->Rewriting != Rewrite::NothingToDo) {
            view.Rewrites.push_back({m.Path, m.Image->Rewriting, m.Image->Refusal});
        }
    }
    return view;
}

Status ProcessStatus(const ProcessView& view)
{
    if (std::any_of(view.Modules.begin(), view.Modules.end(),
                    [](const ModuleNode& m) { return m.Kind == NodeKind::Unreadable; })) {
        return StatusError;
    }
    const bool elsewhere = std::any_of(view.Uses.begin(), view.Uses.end(),
                                       [](const KeyedUse& u) { return u.By == Supplier::Elsewhere; });
    const bool missing = std::any_of(view.Missing.begin(), view.Missing.end(),
                                     [](const MissingImport& m) { return !m.Delayed; });
    return elsewhere || missing || view.TargetFails ? StatusElsewhere : StatusOk;
}

}  // namespace rebind
