// SPDX-License-Identifier: MIT
// The process view: a program and every DLL its process loads, found as the
// NT loader finds them (the program's folder, then each system folder), with
// every import resolved through export forwarders to its end. It says where
// each module takes each of the four from, and what the target system lacks.
#pragma once

#include "check/check.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rebind {

// One file read and modelled, once per run.
struct LoadedImage {
    std::string Path;
    bool Readable = false;
    std::string Error;  // why not, when not
    ImageModel Model;   // its File view is empty once the bytes are dropped
    std::vector<std::uint8_t> Bytes;
    bool Rewritable = false;  // a rewrite has something to do (it takes the four from ntdll)
};

// The files of a run: each read once, and each folder listed once. What it
// hands out (a LoadedImage, a process's modules) lives as long as it does.
struct ImageStore {
    std::map<std::string, std::unique_ptr<LoadedImage>> Images;  // by canonical path
    // Per folder: a file's name in lower case -> its path.
    std::map<std::string, std::map<std::string, std::string>> Folders;
};

// Reads and models path (once, however spelt; later calls return the same
// record, never null, owned by the store). The bytes are kept only when
// keepBytes, for what reads them (the check's look-up warnings); the model
// stays. A file that cannot be read is a record too, not Readable.
[[nodiscard]] LoadedImage* LoadImage(ImageStore* store, const std::string& path, bool keepBytes);

// Drops an image's bytes once nothing needs them: the model stays.
void DropBytes(LoadedImage* image);

// Where a module of a process was found.
enum class Found {
    Given,        // the root
    Beside,       // in the root's folder
    System,       // in a --system folder
    NotFollowed,  // not beside, and no --system: taken as the system's
    Missing,      // in none of the folders
};

// How a module came into the process.
enum class Edge { Root, Import, DelayLoad, Forwarder };

struct ModuleNode {
    std::string Name;  // as first named
    std::string Key;   // ModuleKey(Name)
    std::string Path;  // when found
    Found Where = Found::NotFollowed;
    const LoadedImage* Image = nullptr;  // when found and read
    int Parent = -1;
    Edge Via = Edge::Root;
    bool Delayed = false;  // reached only through a delay-load
    std::vector<int> Children;
};

// Found, but its file could not be read: what it exports is not known.
inline bool Unreadable(const ModuleNode& node)
{
    return node.Image == nullptr && !node.Path.empty();
}

// Where one module takes one of the four from.
struct KeyedUse {
    int Module = -1;
    int Function = -1;  // index in KeyedFunctions, -1 for an ordinal of ntdll that may be one
    std::string How;    // "by name", "by ordinal 5", "an export forwarder"
    bool Delayed = false;
    std::string From;                  // the DLL that supplies it, at the end of any forwarders
    std::vector<std::string> Through;  // the DLLs forwarded through, in order
    bool Elsewhere = false;            // From is not tesmo.dll
    // From cannot be read, so where its forwarders lead is not known:
    // neither tesmo.dll nor elsewhere.
    bool Unknown = false;
};

// An import that the target system (or a DLL beside) does not supply.
struct MissingImport {
    int Module = -1;   // the importer
    std::string Dll;   // as imported
    std::string What;  // the function, "ordinal N", or empty for the DLL itself
    std::string Reason;
    bool Delayed = false;  // a delay-load, or in a delay-loaded module: a warning
};

// A copy beside the program of a DLL that the target's loader always takes
// from the system (SearchOptions::SystemsOwn): never loaded, so it stands
// nowhere in the tree.
struct SystemsOwnCopy {
    std::string Path;
    std::string Text;  // the warning, without the path
};

struct ProcessView {
    std::string RootPath;
    bool RootIsDll = false;
    std::vector<ModuleNode> Modules;  // [0] the root
    std::vector<KeyedUse> Uses;
    std::vector<MissingImport> Missing;
    std::vector<std::string> Unreadable;  // "path: why" of modules that could not be read
    std::vector<std::string> Rewrite;     // paths beside that a rewrite would mend
    std::vector<SystemsOwnCopy> SystemsOwnCopies;
};

struct SearchOptions {
    std::vector<std::string> SystemFolders;  // in search order
    // The DLLs (ModuleKey) the loader takes from the system whatever lies
    // beside the program: never searched for beside it.
    std::vector<std::string> SystemsOwn;
    std::string SystemName = "the system";  // who loads them, for the warning
};

// Builds the process of root, a Readable image of store, loading each module
// it finds through store (without its bytes). The view points into store:
// it must not outlive it.
[[nodiscard]] ProcessView BuildProcess(ImageStore* store, const LoadedImage& root, const SearchOptions& options);

// 0, 1 (a module takes one of the four elsewhere, or a static import is
// missing) or 2 (a module could not be read).
Status ProcessStatus(const ProcessView& view);

}  // namespace rebind
