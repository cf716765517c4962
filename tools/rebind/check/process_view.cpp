// SPDX-License-Identifier: MIT
#include "check/process_view.h"

#include "rewrite/rebind.h"
#include "system/file_system.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace rebind {

namespace {

// A chain of forwarders longer than this is taken as a loop.
constexpr int MaxForwarderHops = 16;

const std::map<std::string, std::string>& FolderIndex(ImageStore* store, const std::string& folder)
{
    auto found = store->Folders.find(folder);
    if (found != store->Folders.end()) {
        return found->second;
    }
    std::map<std::string, std::string>& index = store->Folders[folder];
    std::error_code code;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, code), end; !code && it != end; it.increment(code)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) {
            // The working folder's files by their names alone, as given.
            const fs::path& path = it->path();
            index.emplace(Lower(path.filename().string()), folder.empty() ? path.filename().string() : path.string());
        }
    }
    return index;
}

// Where the end of a chain of forwarders lies.
struct Resolution {
    int Final = -1;    // the module that supplies it (or lacks it)
    std::string Name;  // the function's name there; empty when by ordinal
    std::uint32_t Ordinal = 0;
    int Index = -1;  // of its export in the final module's table, when found
    std::vector<std::string> Through;
    std::string Missing;  // why it is not there, when not
};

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

    int Ensure(const std::string& name, int parent, Edge via, bool delayed)
    {
        const std::string key = ModuleKey(name);
        auto found = ByKey.find(key);
        if (found != ByKey.end()) {
            return found->second;
        }
        ModuleNode node;
        // A forwarder names a DLL without its extension.
        node.Name = via == Edge::Forwarder ? key : name;
        node.Key = key;
        node.Parent = parent;
        node.Via = via;
        node.Delayed = delayed;
        std::vector<std::string> folders{ProgramFolder};
        folders.insert(folders.end(), Options.SystemFolders.begin(), Options.SystemFolders.end());
        // tesmo.dll is shipped, never the target's own: not beside, it is
        // missing whether or not the target's DLLs are given.
        node.Where = Options.SystemFolders.empty() && !IsTesmo(key) ? Found::NotFollowed : Found::Missing;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const auto& index = FolderIndex(Store, folders[i]);
            auto at = index.find(key);
            if (at != index.end()) {
                node.Path = at->second;
                node.Where = i == 0 ? Found::Beside : Found::System;
                break;
            }
        }
        if (!node.Path.empty()) {
            const LoadedImage* image = LoadImage(Store, node.Path, false);
            if (image->Readable) {
                node.Image = image;
            } else {
                View.Unreadable.push_back(node.Path + ": " + image->Error);
            }
        }
        const int index = static_cast<int>(View.Modules.size());
        View.Modules.push_back(node);
        ByKey.emplace(key, index);
        Work.push_back(index);
        if (parent >= 0) {
            View.Modules[static_cast<std::size_t>(parent)].Children.push_back(index);
        }
        return index;
    }

    // Follows an import of name (or of ordinal, when name is empty) from
    // the module at target through forwarders to its end.
    Resolution Resolve(int target, std::string name, std::uint32_t ordinal, bool delayed)
    {
        Resolution r;
        for (int hop = 0;; ++hop) {
            r.Final = target;
            r.Name = name;
            r.Ordinal = ordinal;
            const ModuleNode& node = View.Modules[static_cast<std::size_t>(target)];
            if (node.Image == nullptr) {
                if (node.Where == Found::Missing && !r.Through.empty()) {
                    r.Missing = r.Through.back() + " forwards it to " + node.Name + ", which is found nowhere";
                }
                return r;
            }
            if (hop == MaxForwarderHops) {
                r.Missing = "its forwarders go round in a loop";
                return r;
            }
            const ExportTable& exports = node.Image->Model.Exports;
            const std::string asked = name.empty() ? "ordinal " + std::to_string(ordinal) : name;
            const std::string doesNot = r.Through.empty() ? node.Name + " does not export it"
                                                          : r.Through.back() + " forwards it to " + asked + " in " +
                                                                node.Name + ", which does not export it";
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
                    r.Missing = doesNot;
                }
                return r;
            }
            r.Index = static_cast<int>(index);
            const ExportedFunction& function = exports.Functions[static_cast<std::size_t>(index)];
            if (!function.Forwarded) {
                return r;
            }
            const std::size_t dot = function.Target.rfind('.');
            if (dot == std::string::npos || dot == 0) {
                r.Missing = node.Name + " forwards it to " + function.Target + ", which names no DLL";
                return r;
            }
            r.Through.push_back(node.Name);
            const std::string rest = function.Target.substr(dot + 1);
            if (!rest.empty() && rest[0] == '#') {
                name.clear();
                ordinal = static_cast<std::uint32_t>(std::strtoul(rest.c_str() + 1, nullptr, 10));
            } else {
                name = rest;
            }
            r.Index = -1;
            target = Ensure(function.Target.substr(0, dot), target, Edge::Forwarder, delayed);
        }
    }

    // Which of the four the end of r is, or -1.
    int FunctionAtEnd(const Resolution& r) const
    {
        if (!r.Name.empty()) {
            return FunctionIndex(r.Name);
        }
        const ModuleNode& node = View.Modules[static_cast<std::size_t>(r.Final)];
        if (node.Image != nullptr && r.Index >= 0) {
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

    void Import(int module, int dll, const std::string& dllName, const Thunk& t, bool delayed)
    {
        const Resolution r = Resolve(dll, t.ByOrdinal ? std::string() : t.Name, t.Ordinal, delayed);
        const ModuleNode& end = View.Modules[static_cast<std::size_t>(r.Final)];
        const int atEnd = FunctionAtEnd(r);
        const bool unknown = Unreadable(end);
        // An ordinal of an ntdll.dll not read may be any of them.
        const bool maybe = atEnd < 0 && t.Function < 0 && r.Name.empty() && IsNtdll(end.Name) &&
                           (end.Image == nullptr || r.Index < 0);
        const std::string what = t.ByOrdinal ? "ordinal " + std::to_string(t.Ordinal) : t.Name;
        if (!r.Missing.empty()) {
            View.Missing.push_back({module, dllName, what, r.Missing, delayed});
        }
        if (atEnd < 0 && t.Function < 0 && !maybe) {
            return;
        }
        KeyedUse use;
        use.Module = module;
        use.Function = atEnd >= 0 ? atEnd : t.Function;
        use.How = t.ByOrdinal ? "by ordinal " + std::to_string(t.Ordinal) : "by name";
        use.Delayed = delayed;
        use.From = end.Name;
        use.Through = r.Through;
        use.Unknown = unknown;
        use.Elsewhere = !unknown && (!IsTesmo(end.Name) || maybe);
        View.Uses.push_back(use);
    }

    void MissingDll(int module, int dll, const std::string& dllName, bool delayed)
    {
        if (View.Modules[static_cast<std::size_t>(dll)].Where == Found::Missing) {
            View.Missing.push_back({module, dllName, std::string(),
                                    Options.SystemFolders.empty()
                                        ? "not in the program's folder (it is never the system's)"
                                        : "in neither the program's folder nor a system folder",
                                    delayed});
        }
    }

    // What module imports from one DLL, directly or by a delay-load.
    void ImportsFrom(int module, const std::string& dllName, const std::vector<Thunk>& thunks, Edge via, bool delayed)
    {
        const int dll = Ensure(dllName, module, via, delayed);
        MissingDll(module, dll, dllName, delayed);
        for (const Thunk& t : thunks) {
            Import(module, dll, dllName, t, delayed);
        }
    }

    void Imports(int module)
    {
        const ModuleNode node = View.Modules[static_cast<std::size_t>(module)];
        if (node.Image == nullptr) {
            return;
        }
        const ImageModel& model = node.Image->Model;
        for (const ImportedDll& d : model.Imports) {
            ImportsFrom(module, d.Dll, d.Thunks, Edge::Import, node.Delayed);
        }
        // Its own exports that forward one of the four: shipped beside the
        // program, they are what its importers reach.
        if (node.Where != Found::System) {
            for (const Forwarder& f : model.Forwarders) {
                const int dll = Ensure(f.Dll, module, Edge::Forwarder, node.Delayed);
                Resolution r = Resolve(dll, KeyedFunctions[f.Function], 0, node.Delayed);
                const ModuleNode& end = View.Modules[static_cast<std::size_t>(r.Final)];
                KeyedUse use;
                use.Module = module;
                use.Function = f.Function;
                use.How = "an export forwarder";
                use.Delayed = node.Delayed;
                use.From = end.Name;
                use.Through = r.Through;
                use.Unknown = Unreadable(end);
                use.Elsewhere = !use.Unknown && !IsTesmo(end.Name);
                View.Uses.push_back(use);
                if (!r.Missing.empty()) {
                    View.Missing.push_back({module, f.Dll, KeyedFunctions[f.Function], r.Missing, node.Delayed});
                }
            }
        }
    }

    void DelayImports(int module)
    {
        const ModuleNode node = View.Modules[static_cast<std::size_t>(module)];
        if (node.Image == nullptr) {
            return;
        }
        for (const DelayLoadedDll& d : node.Image->Model.DelayImports) {
            ImportsFrom(module, d.Dll, d.Thunks, Edge::DelayLoad, true);
        }
    }
};

}  // namespace

LoadedImage* LoadImage(ImageStore* store, const std::string& path, bool keepBytes)
{
    // One file under two spellings is read once.
    std::error_code code;
    const fs::path canonical = fs::weakly_canonical(path, code);
    std::unique_ptr<LoadedImage>& slot = store->Images[code ? path : canonical.string()];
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
        const Expected<RewriteAnswer> rewrite = WhatRewriteWouldDo(image.Model, RebindOptions());
        image.Rewritable = rewrite && *rewrite == RewriteAnswer::SomethingToDo;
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
    Builder b{store, options, view, fs::path(root.Path).parent_path().string(), {}, {0}};
    ModuleNode node;
    node.Name = fs::path(root.Path).filename().string();
    node.Key = ModuleKey(node.Name);
    node.Path = root.Path;
    node.Where = Found::Given;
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
        if ((m.Where == Found::Given || m.Where == Found::Beside) && m.Image != nullptr && m.Image->Rewritable) {
            view.Rewrite.push_back(m.Path);
        }
    }
    return view;
}

Status ProcessStatus(const ProcessView& view)
{
    if (!view.Unreadable.empty()) {
        return StatusError;
    }
    const bool elsewhere = std::any_of(view.Uses.begin(), view.Uses.end(),
                                       [](const KeyedUse& u) { return u.Elsewhere; });
    const bool missing = std::any_of(view.Missing.begin(), view.Missing.end(),
                                     [](const MissingImport& m) { return !m.Delayed; });
    return elsewhere || missing ? StatusElsewhere : StatusOk;
}

}  // namespace rebind
