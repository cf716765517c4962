// SPDX-License-Identifier: MIT
// The process view: a program and every DLL its process loads, found as the
// NT loader finds them (the program's folder, then each system folder), with
// every import resolved through export forwarders to its end. It says where
// each module takes each of the four from, and what the target system lacks.
#pragma once

#include "audit/processor_audit.h"
#include "check/check.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rebind {

// What a rewrite of an image comes to, as the rewrite itself decides it.
enum class Rewrite {
    NothingToDo,  // it takes none of the four from ntdll.dll
    Possible,     // --in-place would rewrite it
    Refused,      // it takes one from ntdll.dll, but the rewrite refuses it
};

// One file read and modelled, once per run.
struct LoadedImage {
    std::string Path;
    bool Readable = false;
    std::string Error;  // why not, when not
    ImageModel Model;   // its File view is empty once the bytes are dropped
    std::vector<std::uint8_t> Bytes;
    Rewrite Rewriting = Rewrite::NothingToDo;  // when Readable
    std::string Refusal;                       // the rewrite's words, when Refused
    // Its processor audit, when the store's AuditAddresses asks for one and
    // it is Readable.
    std::optional<Expected<ModuleAudit>> Audit;
};

// Two files of one folder whose names differ only in case: one file on
// Windows, whichever was copied last.
struct CaseClash {
    std::string Folder;
    std::vector<std::string> Names;  // as listed, in byte order: the first is the one looked up
    bool SameBytes = false;          // all of them hold the same bytes
};

// The files of a run: each read once, and each folder listed once. What it
// hands out (a LoadedImage, a process's modules) lives as long as it does.
struct ImageStore {
    std::map<std::string, std::unique_ptr<LoadedImage>> Images;  // by FileKey
    // Per folder: a file's name as the system compares names (FileNameKey)
    // -> its path (the first in byte order among names that differ only in
    // case).
    std::map<std::string, std::map<std::string, std::string>> Folders;
    // Per folder: a name in lower case -> the clash of the names spelt so.
    std::map<std::string, std::map<std::string, CaseClash>> Clashes;
    // The clashes a process looked a DLL up in, each once, in order.
    std::vector<const CaseClash*> ClashesMet;
    // Set, each image read is audited for its processor as it is read,
    // keeping this many addresses of each instruction found.
    std::optional<std::size_t> AuditAddresses;
};

// Reads and models path (once, however spelt; later calls return the same
// record, never null, owned by the store), and decides what a rewrite of it
// comes to while its bytes are there. The bytes are kept only when
// keepBytes, for what reads them (the check's look-up warnings); the model
// stays. A file that cannot be read is a record too, not Readable.
[[nodiscard]] LoadedImage* LoadImage(ImageStore* store, const std::string& path, bool keepBytes);

// Drops an image's bytes once nothing needs them: the model stays.
void DropBytes(LoadedImage* image);

// What a module of a process is to the check.
enum class NodeKind {
    Found,        // found and read: what it imports and exports is known
    Unreadable,   // found, but not a readable 32-bit PE image: nothing of it is known
    NotFollowed,  // not beside, and no --system: taken as the system's, not read
    Missing,      // in none of the folders
};

// Where a module that was found lies.
enum class Place { Given, Beside, System };

// How a module came into the process.
enum class Edge { Root, Import, DelayLoad, Forwarder };

struct ModuleNode {
    std::string Name;  // as first named
    std::string Key;   // ModuleKey(Name)
    NodeKind Kind = NodeKind::NotFollowed;
    Place Where = Place::Given;          // when Found or Unreadable
    std::string Path;                    // when Found or Unreadable
    const LoadedImage* Image = nullptr;  // when Found or Unreadable; Readable only when Found
    int Parent = -1;
    Edge Via = Edge::Root;
    bool Delayed = false;  // reached only through a delay-load
    std::vector<int> Children;
};

// How a module takes one of the four.
enum class UseHow {
    ByName,     // imported by name
    ByOrdinal,  // imported by ordinal
    Forwarder,  // an export of its own forwards it
};

// Who supplies a use at the end of its forwarders.
enum class Supplier {
    Tesmo,      // tesmo.dll
    Elsewhere,  // another DLL
    Unknown,    // a DLL on the way cannot be read: where its forwarders lead is not known
};

// Where one module takes one of the four from.
struct KeyedUse {
    int Module = -1;
    int Function = -1;  // index in KeyedFunctions, -1 for an ordinal of ntdll that may be one
    UseHow How = UseHow::ByName;
    std::uint32_t Ordinal = 0;     // of the import, when ByOrdinal
    std::uint32_t EndOrdinal = 0;  // of ntdll.dll at the end, when Function is -1
    bool Delayed = false;
    std::string From;                  // the DLL that supplies it, at the end of any forwarders
    std::vector<std::string> Through;  // the DLLs forwarded through, in order
    bool Loop = false;                 // its forwarders go round in a loop: From is where it closes
    Supplier By = Supplier::Elsewhere;
};

// An import that the target system (or a DLL beside) does not supply.
struct MissingImport {
    int Module = -1;   // the importer, or the module whose export forwards to Dll
    std::string Dll;   // as imported, or as the forwarder names it
    std::string What;  // the function, "ordinal N", or empty for the DLL itself
    std::string Reason;
    bool Delayed = false;     // a delay-load, or in a delay-loaded module: a warning
    Edge Via = Edge::Import;  // Forwarder: a DLL only a forwarder of Module brings in
};

// An image of the program's folder that --in-place would mend, or refuses.
struct RewriteAdvice {
    std::string Path;
    Rewrite Rewriting = Rewrite::Possible;  // Possible or Refused
    std::string Refusal;                    // when Refused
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
    std::vector<RewriteAdvice> Rewrites;  // the images given or beside with something to rewrite
    std::vector<SystemsOwnCopy> SystemsOwnCopies;
    // Set by the report (check/report.h) from what the other processes and
    // the target say, for the text of this process:
    // per Missing entry, how many of the processes checked load its
    // importer; 0 when another process (or an entry before it) says it.
    std::vector<std::size_t> MissingSaid;
    bool TargetFails = false;  // a module of it fails against the target (a run-wide finding says how)
    std::string CheckedFor;    // the ok line's " for Windows 2000 on a Pentium"
    std::string NotChecked;    // what its ok line says was not checked, or empty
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
