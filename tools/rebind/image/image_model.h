// SPDX-License-Identifier: MIT
// The reader: one pass over an image's bytes that builds what the check, the
// process view and the rewrite need of it, each through the bounds-checked
// accessor. Nothing after it parses the file again; the writer only copies
// ranges of it that the model names.
#pragma once

#include "image/pe_file.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rebind {

// tesmo.dll's exports in the order of its export name table: a hint is the
// index here, an ordinal the index plus one (exports/tesmo.def).
constexpr const char* KeyedFunctions[] = {"NtCreateKeyedEvent", "NtOpenKeyedEvent", "NtReleaseKeyedEvent",
                                          "NtWaitForKeyedEvent"};
constexpr int KeyedFunctionCount = 4;
static_assert(sizeof KeyedFunctions / sizeof KeyedFunctions[0] == KeyedFunctionCount, "the four, each once");
constexpr const char* TesmoDll = "tesmo.dll";

// The index of name in KeyedFunctions, or -1.
int FunctionIndex(const std::string& name);
// text in lower case, byte by byte (ASCII letters only).
std::string Lower(std::string text);
// The parts, separator between each two.
std::string Join(const std::vector<std::string>& parts, const char* separator);
// A DLL's name as the loader compares it: lower case, ".dll" added when it
// has no extension (import names and forwarders may leave it out).
std::string ModuleKey(const std::string& dll);
// Whether dll names tesmo.dll, or ntdll.dll, in any case, with or without
// its extension.
bool IsTesmo(const std::string& dll);
bool IsNtdll(const std::string& dll);

struct Thunk {
    std::uint32_t Value = 0;  // as the name table holds it
    bool ByOrdinal = false;
    std::uint16_t Ordinal = 0;
    std::uint16_t Hint = 0;
    std::string Name;
    int Function = -1;  // index in KeyedFunctions, or -1
};

// The tesmo.dll function an ordinal import of it names, or -1.
int TesmoOrdinalFunction(const Thunk& t);

// Which of the four an import from dll is: by name from any DLL, or by
// ordinal from tesmo.dll; -1 otherwise (an ordinal of another DLL included).
int ImportedFunction(const std::string& dll, const Thunk& t);

// How one import is described: "tesmo.dll (by name)", "ntdll.dll (by ordinal 5)".
std::string DescribeImport(const std::string& dll, const Thunk& t);

// One descriptor of the import directory, with what it refers to.
struct ImportedDll {
    ImportDescriptor Record = {};
    std::string Dll;
    std::vector<Thunk> Thunks;
};

struct DelayLoadedDll {
    std::string Dll;
    std::vector<Thunk> Thunks;
};

// An export forwarder of one of the four: "DLL.Name".
struct Forwarder {
    std::uint32_t DllOffset = 0;  // file offset of the DLL part of the forwarder string
    std::string Dll;
    int Function = -1;
    std::string Target;  // the whole string, DLL.Name
};

// A forwarder's target as the loader reads it: the DLL before its last dot,
// then a name, or "#" and an ordinal.
struct ForwardTarget {
    bool HasDot = false;  // false: the text names no DLL at all
    std::string Dll;      // before the last dot, as written (no extension); may be empty
    bool ByOrdinal = false;
    std::string Name;  // when not by ordinal
    std::uint32_t Ordinal = 0;
};

// text parsed as a forwarder's target.
ForwardTarget ParseForwardTarget(const std::string& text);

// One slot of the export address table.
struct ExportedFunction {
    std::uint32_t Rva = 0;  // 0: no export at this ordinal
    bool Forwarded = false;
    std::string Target;  // a forwarder's "DLL.Name" or "DLL.#ordinal", as written
    ForwardTarget To;    // Target parsed, when Forwarded
};

// The export directory as the loader resolves against it. Read apart from
// what the rewrite needs: a damaged name table leaves Complete false (the
// process view then cannot say what the DLL exports) without failing the
// image.
struct ExportTable {
    bool Present = false;
    bool Complete = false;
    std::uint32_t Base = 0;                      // the ordinal of Functions[0]
    std::vector<ExportedFunction> Functions;     // by ordinal - Base
    std::map<std::string, std::uint32_t> Names;  // name -> index in Functions
};

// A COFF symbol table after the sections, with its string table.
struct SymbolTable {
    bool Present = false;
    std::uint64_t Begin = 0;
    std::uint64_t End = 0;  // of its string table
    Failure Problem;        // why it cannot be kept (Truncated, Corrupt), when it cannot
};

struct DebugEntry {
    DebugDirectoryEntry Entry = {};
    std::uint32_t Offset = 0;  // of the entry in the file
};

struct DebugTable {
    std::vector<DebugEntry> Entries;
    Failure Problem;  // why the rewrite cannot move it (Truncated, Corrupt), when it cannot
};

// An image as read. Headers.File is a view of the bytes it was read from, not
// a copy: what reads through it (the look-up warnings, the writer) needs those
// bytes alive and unchanged; the rest of the model stands without them.
struct ImageModel {
    PeImage Headers;  // the file's bytes, headers and sections
    std::vector<ImportedDll> Imports;
    std::vector<DelayLoadedDll> DelayImports;
    std::vector<Forwarder> Forwarders;  // of the four only
    ExportTable Exports;
    std::set<std::uint32_t> NameOffsets;  // file offsets of names the tables refer to
    bool Bound = false;
    std::uint32_t ThunkCount = 0;
    // What the rewrite moves; its problems refuse a rewrite, not a check.
    SymbolTable Symbols;
    DebugTable Debug;
};

// Reads the headers, the imports, the delay-load imports and the exports,
// and what follows the sections. The error when the image cannot be read:
// ParseImage's, Corrupt when a table lies outside the file or has no end,
// Unsupported for bound imports without their names. The tail's problems
// are kept in the model instead (SymbolTable, DebugTable): only a rewrite
// needs it. The model's File views file, which must outlive it.
[[nodiscard]] Expected<ImageModel> ReadImage(const ByteView& file);

// Whether the image is a DLL (its COFF header says so), not a program.
bool IsDllImage(const ImageModel& model);

}  // namespace rebind
