// SPDX-License-Identifier: MIT
#include "rebind.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>

namespace rebind {

namespace {

// tesmo.dll's exports in the order of its export name table: a hint is the
// index here, an ordinal the index plus one (exports/tesmo.def).
constexpr const char* kFunctions[] = {"NtCreateKeyedEvent", "NtOpenKeyedEvent", "NtReleaseKeyedEvent",
                                      "NtWaitForKeyedEvent"};
constexpr int kFunctionCount = 4;
static_assert(sizeof kFunctions / sizeof kFunctions[0] == kFunctionCount, "the four, each once");
constexpr const char* kTesmoDll = "tesmo.dll";

// Limits past which an image is called corrupt rather than read on.
constexpr std::uint32_t kMaxDescriptors = 4096;
constexpr std::uint32_t kMaxThunksPerDescriptor = 65536;
constexpr std::uint32_t kMaxThunks = 1u << 20;
constexpr std::uint32_t kMaxExports = 65536;
constexpr std::uint32_t kMaxDebugEntries = 64;
constexpr std::size_t kMaxDllName = 260;
constexpr std::size_t kMaxImportName = 4096;

constexpr std::uint32_t kImportDescriptorSize = 20;
constexpr std::uint32_t kDelayDescriptorSize = 32;
constexpr std::uint32_t kDebugEntrySize = 28;
constexpr std::uint32_t kOrdinalFlag = 0x80000000u;
constexpr std::uint32_t kNewSectionCharacteristics = 0x40000040u;  // initialised data, readable
constexpr char kNewSectionName[8] = {'.', 't', 'e', 's', 'm', 'o', 0, 0};

int FunctionIndex(const std::string& name)
{
    for (int i = 0; i < kFunctionCount; ++i) {
        if (name == kFunctions[i]) {
            return i;
        }
    }
    return -1;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool IsDll(const std::string& dll, const char* base)
{
    const std::string lower = Lower(dll);
    return lower == base || lower == std::string(base) + ".dll";
}

bool IsTesmo(const std::string& dll)
{
    return IsDll(dll, "tesmo");
}

bool IsNtdll(const std::string& dll)
{
    return IsDll(dll, "ntdll");
}

struct Thunk {
    std::uint32_t value = 0;  // as the name table holds it
    bool byOrdinal = false;
    std::uint16_t ordinal = 0;
    std::uint16_t hint = 0;
    std::string name;
    int function = -1;  // index in kFunctions, or -1
};

struct ImportDescriptor {
    std::uint32_t nameTable = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint32_t forwarderChain = 0;
    std::uint32_t addressTable = 0;
    std::string dll;
    std::vector<Thunk> thunks;
};

struct DelayDescriptor {
    std::string dll;
    std::vector<Thunk> thunks;
};

struct Forwarder {
    std::uint32_t dllOffset = 0;  // file offset of the DLL part of the forwarder string
    std::string dll;
    int function = -1;
    std::string target;  // the whole string, DLL.Name
};

struct Analysis {
    PeImage image;
    std::vector<ImportDescriptor> imports;
    std::vector<DelayDescriptor> delayImports;
    std::vector<Forwarder> forwarders;
    std::set<std::uint32_t> nameOffsets;  // file offsets of names the tables refer to
    bool bound = false;
    std::uint32_t thunkCount = 0;
};

bool Fail(std::string* error, const std::string& message)
{
    *error = message;
    return false;
}

void NoteNameOffset(Analysis* a, std::uint32_t nameRva)
{
    std::uint32_t offset;
    if (RvaToOffset(a->image, nameRva, 1, &offset)) {
        a->nameOffsets.insert(offset);
    }
}

// Reads a name table (or an address table standing in for one) from rva up to
// its zero entry. bias is subtracted from each name's address (the image base,
// for old delay-load tables that hold addresses rather than RVAs).
bool ReadThunks(Analysis* a, std::uint32_t rva, std::uint32_t bias, const std::string& dll, std::vector<Thunk>* thunks,
                std::string* error)
{
    for (std::uint32_t i = 0;; ++i) {
        if (i == kMaxThunksPerDescriptor || a->thunkCount == kMaxThunks) {
            return Fail(error, "corrupt: an absurd number of imports from " + dll);
        }
        const std::uint64_t entry = static_cast<std::uint64_t>(rva) + 4ull * i;
        std::uint32_t value;
        if (entry > 0xFFFFFFFFull || !ReadU32AtRva(a->image, static_cast<std::uint32_t>(entry), &value)) {
            return Fail(error, "corrupt: the import name table of " + dll + " lies outside the file");
        }
        if (value == 0) {
            return true;
        }
        ++a->thunkCount;
        Thunk t;
        t.value = value;
        if (value & kOrdinalFlag) {
            t.byOrdinal = true;
            t.ordinal = static_cast<std::uint16_t>(value & 0xFFFF);
        } else {
            const std::uint32_t hintName = value - bias;
            if (value < bias || !ReadU16AtRva(a->image, hintName, &t.hint) ||
                !ReadCStringAtRva(a->image, hintName + 2, kMaxImportName, &t.name)) {
                return Fail(error, "corrupt: an import name of " + dll + " lies outside the file");
            }
            t.function = FunctionIndex(t.name);
            NoteNameOffset(a, hintName + 2);
        }
        thunks->push_back(t);
    }
}

bool ReadImports(Analysis* a, std::string* error)
{
    const PeImage& image = a->image;
    if (image.directoryCount <= kImportDirectory || image.directories[kImportDirectory].address == 0) {
        return true;
    }
    const std::uint32_t base = image.directories[kImportDirectory].address;
    for (std::uint32_t i = 0;; ++i) {
        if (i == kMaxDescriptors) {
            return Fail(error, "corrupt: an absurd number of import descriptors");
        }
        const std::uint64_t at = static_cast<std::uint64_t>(base) + kImportDescriptorSize * i;
        std::uint32_t offset;
        if (at > 0xFFFFFFFFull || !RvaToOffset(image, static_cast<std::uint32_t>(at), kImportDescriptorSize, &offset)) {
            return Fail(error, "corrupt: the import directory lies outside the file");
        }
        ImportDescriptor d;
        std::uint32_t nameRva;
        ReadU32(image.file, offset, &d.nameTable);
        ReadU32(image.file, offset + 4, &d.timeDateStamp);
        ReadU32(image.file, offset + 8, &d.forwarderChain);
        ReadU32(image.file, offset + 12, &nameRva);
        ReadU32(image.file, offset + 16, &d.addressTable);
        // The loader stops at the first descriptor without a name or an
        // address table.
        if (nameRva == 0 || d.addressTable == 0) {
            return true;
        }
        if (!ReadCStringAtRva(image, nameRva, kMaxDllName, &d.dll)) {
            return Fail(error, "corrupt: the name of an imported DLL lies outside the file");
        }
        if (d.timeDateStamp != 0) {
            a->bound = true;
        }
        if (d.nameTable == 0 && d.timeDateStamp != 0) {
            return Fail(error, "the imports of " + d.dll +
                                   " are bound and have no name table: their names are lost, nothing can rebind them");
        }
        // Without a name table the address table doubles as one.
        if (!ReadThunks(a, d.nameTable != 0 ? d.nameTable : d.addressTable, 0, d.dll, &d.thunks, error)) {
            return false;
        }
        // An unbound address table on disk refers to names as well; a
        // rebound image keeps its old ones there.
        if (d.nameTable != 0 && d.timeDateStamp == 0) {
            for (std::size_t j = 0; j < d.thunks.size(); ++j) {
                std::uint32_t value;
                if (ReadU32AtRva(image, static_cast<std::uint32_t>(d.addressTable + 4 * j), &value) &&
                    !(value & kOrdinalFlag)) {
                    NoteNameOffset(a, value + 2);
                }
            }
        }
        a->imports.push_back(std::move(d));
    }
}

bool ReadDelayImports(Analysis* a, std::string* error)
{
    const PeImage& image = a->image;
    if (image.directoryCount <= kDelayImportDirectory || image.directories[kDelayImportDirectory].address == 0) {
        return true;
    }
    const std::uint32_t base = image.directories[kDelayImportDirectory].address;
    for (std::uint32_t i = 0;; ++i) {
        if (i == kMaxDescriptors) {
            return Fail(error, "corrupt: an absurd number of delay-load descriptors");
        }
        const std::uint64_t at = static_cast<std::uint64_t>(base) + kDelayDescriptorSize * i;
        std::uint32_t offset;
        if (at > 0xFFFFFFFFull || !RvaToOffset(image, static_cast<std::uint32_t>(at), kDelayDescriptorSize, &offset)) {
            return Fail(error, "corrupt: the delay-load directory lies outside the file");
        }
        std::uint32_t attributes, nameRva, nameTable;
        ReadU32(image.file, offset, &attributes);
        ReadU32(image.file, offset + 4, &nameRva);
        ReadU32(image.file, offset + 16, &nameTable);
        if (nameRva == 0) {
            return true;
        }
        // Old tables (attribute bit 0 clear) hold addresses, not RVAs.
        const std::uint32_t bias = (attributes & 1) ? 0 : image.imageBase;
        DelayDescriptor d;
        if (nameRva < bias || nameTable < bias || !ReadCStringAtRva(image, nameRva - bias, kMaxDllName, &d.dll)) {
            return Fail(error, "corrupt: the name of a delay-loaded DLL lies outside the file");
        }
        if (nameTable != 0 && !ReadThunks(a, nameTable - bias, bias, d.dll, &d.thunks, error)) {
            return false;
        }
        a->delayImports.push_back(std::move(d));
    }
}

bool ReadExports(Analysis* a, std::string* error)
{
    const PeImage& image = a->image;
    if (image.directoryCount <= kExportDirectory || image.directories[kExportDirectory].address == 0) {
        return true;
    }
    const DataDirectory dir = image.directories[kExportDirectory];
    std::uint32_t functionCount, nameCount, functions, names;
    if (!ReadU32AtRva(image, dir.address + 20, &functionCount) || !ReadU32AtRva(image, dir.address + 24, &nameCount) ||
        !ReadU32AtRva(image, dir.address + 28, &functions) || !ReadU32AtRva(image, dir.address + 32, &names)) {
        return Fail(error, "corrupt: the export directory lies outside the file");
    }
    if (functionCount > kMaxExports || nameCount > kMaxExports) {
        return Fail(error, "corrupt: an absurd number of exports");
    }
    // Exported names are not run-time look-ups.
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        std::uint32_t nameRva;
        if (!ReadU32AtRva(image, names + 4 * i, &nameRva)) {
            return Fail(error, "corrupt: the export name table lies outside the file");
        }
        NoteNameOffset(a, nameRva);
    }
    for (std::uint32_t i = 0; i < functionCount; ++i) {
        std::uint32_t rva;
        if (!ReadU32AtRva(image, functions + 4 * i, &rva)) {
            return Fail(error, "corrupt: the export address table lies outside the file");
        }
        // An address inside the export directory is a forwarder: "DLL.Name".
        if (rva < dir.address || rva - dir.address >= dir.size) {
            continue;
        }
        Forwarder f;
        std::uint32_t offset;
        if (!ReadCStringAtRva(image, rva, kMaxImportName, &f.target) || !RvaToOffset(image, rva, 1, &offset)) {
            return Fail(error, "corrupt: an export forwarder lies outside the file");
        }
        const std::size_t dot = f.target.rfind('.');
        if (dot == std::string::npos) {
            continue;
        }
        f.dll = f.target.substr(0, dot);
        f.function = FunctionIndex(f.target.substr(dot + 1));
        f.dllOffset = offset;
        NoteNameOffset(a, static_cast<std::uint32_t>(rva + dot + 1));
        if (f.function >= 0) {
            a->forwarders.push_back(f);
        }
    }
    return true;
}

bool Analyse(const ByteView& file, Analysis* a, std::string* error)
{
    if (!ParseImage(file, &a->image, error)) {
        return false;
    }
    if (a->image.directoryCount > kBoundImportDirectory && a->image.directories[kBoundImportDirectory].address != 0) {
        a->bound = true;
    }
    return ReadImports(a, error) && ReadDelayImports(a, error) && ReadExports(a, error);
}

// How one import is described: "tesmo.dll (by name)", "ntdll.dll (ordinal 5)".
std::string Describe(const std::string& dll, const Thunk& t)
{
    if (t.byOrdinal) {
        return dll + " (by ordinal " + std::to_string(t.ordinal) + ")";
    }
    return dll + " (by name)";
}

// The tesmo.dll function an ordinal import of it names, or -1.
int TesmoOrdinalFunction(const Thunk& t)
{
    return t.byOrdinal && t.ordinal >= 1 && t.ordinal <= kFunctionCount ? t.ordinal - 1 : -1;
}

// Names of the four held as whole strings in loaded sections that no table
// refers to: run-time look-ups.
void FindLookups(const Analysis& a, std::vector<std::string>* lines)
{
    for (const Section& s : a.image.sections) {
        const std::uint8_t* bytes;
        if (s.rawSize == 0 || (s.characteristics & kSectionDiscardable) ||
            !ReadBytes(a.image.file, s.rawPointer, s.rawSize, &bytes)) {
            continue;
        }
        const std::uint8_t* end = bytes + s.rawSize;
        for (int f = 0; f < kFunctionCount; ++f) {
            const std::size_t length = std::strlen(kFunctions[f]);
            const auto* name = reinterpret_cast<const std::uint8_t*>(kFunctions[f]);
            const std::boyer_moore_horspool_searcher<const std::uint8_t*> searcher(name, name + length);
            bool reported = false;
            for (const std::uint8_t* at = std::search(bytes, end, searcher); at != end && !reported;
                 at = std::search(at + 1, end, searcher)) {
                const bool whole = (at == bytes || !(std::isalnum(at[-1]) || at[-1] == '_' || at[-1] == '@')) &&
                                   at + length < end && at[length] == 0;
                const auto offset = s.rawPointer + static_cast<std::uint32_t>(at - bytes);
                if (whole && a.nameOffsets.count(offset) == 0) {
                    lines->push_back(std::string("warning: holds the name ") + kFunctions[f] + " as a string in " +
                                     s.name +
                                     " without importing it: a look-up at run time (GetProcAddress), which no "
                                     "rebinding redirects");
                    reported = true;
                }
            }
        }
    }
}

}  // namespace

Status CheckImage(const ByteView& file, std::vector<std::string>* lines)
{
    Analysis a;
    std::string error;
    if (!Analyse(file, &a, &error)) {
        lines->push_back(error);
        return kStatusError;
    }
    bool elsewhere = false;
    std::vector<std::string> sources[kFunctionCount];
    std::vector<std::string> unknown;
    auto note = [&](int f, const std::string& dll, const std::string& text) {
        sources[f].push_back(text);
        if (!IsTesmo(dll)) {
            elsewhere = true;
        }
    };
    for (const ImportDescriptor& d : a.imports) {
        for (const Thunk& t : d.thunks) {
            if (t.function >= 0) {
                note(t.function, d.dll, Describe(d.dll, t));
            } else if (IsTesmo(d.dll) && TesmoOrdinalFunction(t) >= 0) {
                note(TesmoOrdinalFunction(t), d.dll, Describe(d.dll, t));
            } else if (t.byOrdinal && IsNtdll(d.dll)) {
                unknown.push_back(Describe(d.dll, t) +
                                  ": may be one of the four; ntdll's ordinals differ between builds");
                elsewhere = true;
            }
        }
    }
    for (const DelayDescriptor& d : a.delayImports) {
        for (const Thunk& t : d.thunks) {
            if (t.function >= 0) {
                note(t.function, d.dll, Describe(d.dll, t) + ", delay-loaded");
            } else if (IsTesmo(d.dll) && TesmoOrdinalFunction(t) >= 0) {
                note(TesmoOrdinalFunction(t), d.dll, Describe(d.dll, t) + ", delay-loaded");
            } else if (t.byOrdinal && IsNtdll(d.dll)) {
                unknown.push_back(Describe(d.dll, t) +
                                  ", delay-loaded: may be one of the four; ntdll's ordinals differ between builds");
                elsewhere = true;
            }
        }
    }
    for (const Forwarder& f : a.forwarders) {
        note(f.function, f.dll, "an export forwarded to " + f.target);
    }
    for (int f = 0; f < kFunctionCount; ++f) {
        std::string line = std::string(kFunctions[f]) + ": ";
        if (sources[f].empty()) {
            line += "not imported";
        }
        for (std::size_t i = 0; i < sources[f].size(); ++i) {
            line += (i ? ", " : "") + sources[f][i];
        }
        lines->push_back(line);
    }
    lines->insert(lines->end(), unknown.begin(), unknown.end());
    FindLookups(a, lines);
    return elsewhere ? kStatusElsewhere : kStatusOk;
}

namespace {

// One descriptor of the new import directory: a run of consecutive entries
// of an original descriptor that go to the same DLL.
struct Run {
    const ImportDescriptor* original = nullptr;
    std::size_t first = 0;
    std::size_t count = 0;
    std::string dll;
};

// Where the rewrite puts the new import directory, in the new section.
struct NewImports {
    std::vector<std::uint8_t> bytes;  // the section's content
    std::uint32_t directorySize = 0;
};

// Builds the new section's content for a section at rva: descriptors, then
// name tables, then DLL names, then hint/name entries. Every entry of an
// original name table is copied in order, its name with its hint; the four
// from ntdll.dll get tesmo.dll's hints.
NewImports BuildImports(const std::vector<Run>& runs, std::uint32_t rva, bool dropBinding)
{
    std::vector<std::string> dlls;
    for (const Run& r : runs) {
        if (std::find(dlls.begin(), dlls.end(), r.dll) == dlls.end()) {
            dlls.push_back(r.dll);
        }
    }
    const std::uint32_t descriptorsSize = static_cast<std::uint32_t>((runs.size() + 1) * kImportDescriptorSize);
    std::uint32_t tablesSize = 0;
    for (const Run& r : runs) {
        tablesSize += static_cast<std::uint32_t>((r.count + 1) * 4);
    }
    std::vector<std::uint32_t> dllOffsets;
    std::uint32_t at = descriptorsSize + tablesSize;
    for (const std::string& dll : dlls) {
        dllOffsets.push_back(at);
        at += static_cast<std::uint32_t>(AlignUp(dll.size() + 1, 2));
    }
    const std::uint32_t hintNamesOffset = at;
    for (const Run& r : runs) {
        for (std::size_t i = 0; i < r.count; ++i) {
            const Thunk& t = r.original->thunks[r.first + i];
            if (!t.byOrdinal) {
                at += static_cast<std::uint32_t>(AlignUp(2 + t.name.size() + 1, 2));
            }
        }
    }
    NewImports result;
    result.bytes.assign(at, 0);
    result.directorySize = descriptorsSize;
    std::uint32_t table = descriptorsSize;
    std::uint32_t hintName = hintNamesOffset;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        const std::uint32_t d = static_cast<std::uint32_t>(k * kImportDescriptorSize);
        const std::size_t dllIndex = static_cast<std::size_t>(std::find(dlls.begin(), dlls.end(), r.dll) -
                                                              dlls.begin());
        WriteU32(result.bytes, d, rva + table);
        WriteU32(result.bytes, d + 4, dropBinding ? 0 : r.original->timeDateStamp);
        WriteU32(result.bytes, d + 8, dropBinding ? 0 : r.original->forwarderChain);
        WriteU32(result.bytes, d + 12, rva + dllOffsets[dllIndex]);
        WriteU32(result.bytes, d + 16, static_cast<std::uint32_t>(r.original->addressTable + 4 * r.first));
        for (std::size_t i = 0; i < r.count; ++i) {
            const Thunk& t = r.original->thunks[r.first + i];
            if (t.byOrdinal) {
                WriteU32(result.bytes, table, t.value);
            } else {
                const bool toTesmo = t.function >= 0 && IsTesmo(r.dll);
                WriteU32(result.bytes, table, rva + hintName);
                WriteU16(result.bytes, hintName, toTesmo ? static_cast<std::uint16_t>(t.function) : t.hint);
                WriteBytes(result.bytes, hintName + 2, reinterpret_cast<const std::uint8_t*>(t.name.data()),
                           t.name.size());
                hintName += static_cast<std::uint32_t>(AlignUp(2 + t.name.size() + 1, 2));
            }
            table += 4;
        }
        table += 4;  // the zero entry
    }
    for (std::size_t i = 0; i < dlls.size(); ++i) {
        WriteBytes(result.bytes, dllOffsets[i], reinterpret_cast<const std::uint8_t*>(dlls[i].data()), dlls[i].size());
    }
    return result;
}

// A range of the file after the sections that the rewrite knows and keeps
// (or drops).
struct TailItem {
    std::uint64_t begin;
    std::uint64_t end;
};

bool AllZero(const ByteView& file, std::uint64_t begin, std::uint64_t end)
{
    const std::uint8_t* bytes;
    if (begin >= end) {
        return true;
    }
    if (!ReadBytes(file, begin, end - begin, &bytes)) {
        return false;
    }
    return std::all_of(bytes, bytes + (end - begin), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                          std::vector<std::string>* messages)
{
    Analysis a;
    std::string error;
    if (!Analyse(file, &a, &error)) {
        messages->push_back(error);
        return RebindOutcome::kRefused;
    }
    const PeImage& image = a.image;

    // What there is to do, and what is left alone.
    std::size_t toRebind = 0;
    for (const ImportDescriptor& d : a.imports) {
        for (const Thunk& t : d.thunks) {
            if (t.function >= 0 && IsNtdll(d.dll)) {
                ++toRebind;
            } else if (t.function >= 0 && !IsTesmo(d.dll)) {
                messages->push_back(std::string("left as it is: ") + t.name + " imported from " + d.dll);
            } else if (t.byOrdinal && IsNtdll(d.dll)) {
                messages->push_back("left as it is: " + Describe(d.dll, t) +
                                    ", which may be one of the four; ntdll's ordinals differ between builds, so "
                                    "only a relink can tell");
            }
        }
    }
    for (const DelayDescriptor& d : a.delayImports) {
        for (const Thunk& t : d.thunks) {
            if (t.function >= 0 && !IsTesmo(d.dll)) {
                messages->push_back(std::string("refused: ") + t.name + " is delay-loaded from " + d.dll +
                                    ", which this tool does not rewrite (the delay-load code refers to its "
                                    "descriptor): relink with tesmo's import library");
                return RebindOutcome::kRefused;
            }
        }
    }
    std::vector<const Forwarder*> forwarders;
    for (const Forwarder& f : a.forwarders) {
        if (IsNtdll(f.dll)) {
            forwarders.push_back(&f);
        }
    }
    if (toRebind == 0 && forwarders.empty()) {
        const bool fromTesmo = std::any_of(a.imports.begin(), a.imports.end(), [](const ImportDescriptor& d) {
            return IsTesmo(d.dll) && std::any_of(d.thunks.begin(), d.thunks.end(), [](const Thunk& t) {
                       return t.function >= 0 || TesmoOrdinalFunction(t) >= 0;
                   });
        });
        messages->push_back(fromTesmo ? "nothing to do: imports the four from tesmo.dll already"
                                      : "nothing to do: imports none of the four from ntdll.dll");
        return RebindOutcome::kNothingToDo;
    }

    const bool signedImage = image.directoryCount > kSecurityDirectory &&
                             image.directories[kSecurityDirectory].address != 0;
    if (signedImage && !options.stripSignature) {
        messages->push_back(
            "refused: the image has an Authenticode signature, which a rewrite voids; "
            "--strip-signature removes it");
        return RebindOutcome::kRefused;
    }

    // A forwarder "ntdll.Name" becomes "tesmo.Name": the same length, in place.
    auto patchForwarders = [&](std::vector<std::uint8_t>& o, const std::function<std::uint32_t(std::uint64_t)>& moved) {
        for (const Forwarder* f : forwarders) {
            const std::string replacement = f->dll.size() == 5 ? "tesmo" : "tesmo.dll";
            WriteBytes(o, moved(f->dllOffset), reinterpret_cast<const std::uint8_t*>(replacement.data()),
                       replacement.size());
        }
    };
    auto forwardersDone = [&]() {
        return std::to_string(forwarders.size()) + " export forwarder" + (forwarders.size() == 1 ? "" : "s") +
               " now to tesmo";
    };
    const std::uint32_t checksumOffset = image.optionalOffset + optional_field::kCheckSum;
    if (toRebind == 0) {
        // Only forwarders: the file keeps its layout (and a signature its
        // place, but not its validity: it is removed as above).
        out->assign(file.data, file.data + file.size);
        patchForwarders(*out, [](std::uint64_t offset) { return static_cast<std::uint32_t>(offset); });
        if (signedImage) {
            const DataDirectory dir = image.directories[kSecurityDirectory];
            if (static_cast<std::uint64_t>(dir.address) + dir.size != file.size) {
                messages->push_back("refused: the signature is not the last thing in the file");
                return RebindOutcome::kRefused;
            }
            out->resize(dir.address);
            WriteU32(*out, image.directoriesOffset + 8 * kSecurityDirectory, 0);
            WriteU32(*out, image.directoriesOffset + 8 * kSecurityDirectory + 4, 0);
        }
        WriteU32(*out, checksumOffset, ImageChecksum(*out, checksumOffset));
        messages->push_back("rebound: " + forwardersDone() + (signedImage ? "; the signature removed" : ""));
        return RebindOutcome::kRewritten;
    }

    // What follows the sections: a COFF symbol table with its string table,
    // debug data, a signature; anything else is refused.
    const std::uint64_t dataEnd = image.sectionDataEnd;
    std::vector<TailItem> tail;
    std::uint64_t symbolsBegin = 0;
    if (image.symbolTablePointer != 0) {
        std::uint32_t stringsSize;
        const std::uint64_t strings = static_cast<std::uint64_t>(image.symbolTablePointer) +
                                      static_cast<std::uint64_t>(image.symbolCount) * kCoffSymbolSize;
        const std::uint8_t* bytes;
        if (!ReadU32(file, strings, &stringsSize) || stringsSize < 4 ||
            !ReadBytes(file, strings, stringsSize, &bytes)) {
            messages->push_back("corrupt: the COFF symbol table or its string table lies outside the file");
            return RebindOutcome::kRefused;
        }
        if (image.symbolTablePointer < dataEnd) {
            messages->push_back("refused: the COFF symbol table lies among the sections");
            return RebindOutcome::kRefused;
        }
        symbolsBegin = image.symbolTablePointer;
        tail.push_back({symbolsBegin, strings + stringsSize});
    }
    // The debug directory's entries: their file pointers follow their data;
    // data after the sections (in none of them) is kept with the tail.
    std::vector<std::uint32_t> debugPointerOffsets;  // file offsets of PointerToRawData fields
    if (image.directoryCount > kDebugDirectory && image.directories[kDebugDirectory].address != 0) {
        const DataDirectory dir = image.directories[kDebugDirectory];
        const std::uint32_t count = dir.size / kDebugEntrySize;
        if (count > kMaxDebugEntries) {
            messages->push_back("corrupt: an absurd number of debug directory entries");
            return RebindOutcome::kRefused;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t offset, size, pointer;
            if (!RvaToOffset(image, dir.address + i * kDebugEntrySize, kDebugEntrySize, &offset)) {
                messages->push_back("corrupt: the debug directory lies outside the file");
                return RebindOutcome::kRefused;
            }
            ReadU32(file, offset + 16, &size);
            ReadU32(file, offset + 24, &pointer);
            const std::uint8_t* bytes;
            if (pointer != 0 && (pointer < image.sizeOfHeaders || !ReadBytes(file, pointer, size, &bytes))) {
                messages->push_back("corrupt: debug data lies outside the file");
                return RebindOutcome::kRefused;
            }
            if (pointer != 0) {
                debugPointerOffsets.push_back(offset + 24);
                if (pointer >= dataEnd) {
                    tail.push_back({pointer, static_cast<std::uint64_t>(pointer) + size});
                }
            }
        }
    }
    std::uint64_t keptEnd = file.size;  // what of the file is kept: all but a signature
    if (signedImage) {
        const DataDirectory dir = image.directories[kSecurityDirectory];
        const std::uint64_t end = static_cast<std::uint64_t>(dir.address) + dir.size;
        if (dir.address < dataEnd || end > file.size || !AllZero(file, end, file.size)) {
            messages->push_back("refused: the signature is not the last thing in the file");
            return RebindOutcome::kRefused;
        }
        keptEnd = dir.address;
    }
    std::sort(tail.begin(), tail.end(), [](const TailItem& x, const TailItem& y) { return x.begin < y.begin; });
    std::uint64_t covered = dataEnd;
    for (const TailItem& item : tail) {
        if (item.end > keptEnd) {
            messages->push_back("refused: the symbol table or debug data overlaps the signature");
            return RebindOutcome::kRefused;
        }
        if (!AllZero(file, covered, item.begin)) {
            break;
        }
        covered = std::max(covered, item.end);
    }
    if (!AllZero(file, covered, keptEnd)) {
        messages->push_back(
            "refused: the file holds data after its last section (an installer's payload?), "
            "which rebinding would move");
        return RebindOutcome::kRefused;
    }

    // Room for one more section header: in the headers' slack, or in one
    // more file-alignment unit of headers. Bound-import data in the slack is
    // dropped anyway.
    const DataDirectory bound = image.directoryCount > kBoundImportDirectory ? image.directories[kBoundImportDirectory]
                                                                             : DataDirectory();
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(image.sectionTableOffset) +
                                   kSectionHeaderSize * image.sectionCount;
    const std::uint64_t newTableEnd = tableEnd + kSectionHeaderSize;
    std::uint32_t firstAddress = 0xFFFFFFFFu;
    for (const Section& s : image.sections) {
        firstAddress = std::min(firstAddress, s.virtualAddress);
    }
    const bool grow = newTableEnd > image.sizeOfHeaders;
    const std::uint32_t delta = grow ? image.fileAlignment : 0;
    const std::uint64_t newSizeOfHeaders = static_cast<std::uint64_t>(image.sizeOfHeaders) + delta;
    if (newSizeOfHeaders > firstAddress) {
        messages->push_back(
            "refused: no room for one more section header: the headers would reach the first "
            "section's address");
        return RebindOutcome::kRefused;
    }
    {
        const std::uint64_t slackEnd = std::min<std::uint64_t>(newTableEnd, image.sizeOfHeaders);
        for (std::uint64_t i = tableEnd; i < slackEnd; ++i) {
            const bool inBound = bound.address != 0 && i >= bound.address && i - bound.address < bound.size;
            const std::uint8_t* b;
            if (!inBound && (!ReadBytes(file, i, 1, &b) || *b != 0)) {
                messages->push_back("refused: the headers hold data right after the section table");
                return RebindOutcome::kRefused;
            }
        }
    }

    // The new directory's runs.
    std::vector<Run> runs;
    for (const ImportDescriptor& d : a.imports) {
        if (d.thunks.empty()) {
            runs.push_back({&d, 0, 0, d.dll});
        }
        for (std::size_t i = 0; i < d.thunks.size(); ++i) {
            const bool toTesmo = d.thunks[i].function >= 0 && IsNtdll(d.dll);
            const std::string dll = toTesmo ? std::string(kTesmoDll) : d.dll;
            if (i == 0 || runs.back().dll != dll) {
                runs.push_back({&d, i, 0, dll});
            }
            ++runs.back().count;
        }
    }

    // Addresses and file offsets of the new section and of what moves.
    std::uint64_t addressEnd = AlignUp(image.sizeOfImage, image.sectionAlignment);
    for (const Section& s : image.sections) {
        addressEnd = std::max<std::uint64_t>(
            addressEnd, AlignUp(static_cast<std::uint64_t>(s.virtualAddress) + std::max(s.virtualSize, s.rawSize),
                                image.sectionAlignment));
    }
    const std::uint32_t sectionRva = static_cast<std::uint32_t>(addressEnd);
    const NewImports imports = BuildImports(runs, sectionRva, a.bound);
    const std::uint64_t sectionRaw = AlignUp(dataEnd + delta, image.fileAlignment);
    const std::uint64_t sectionRawSize = AlignUp(imports.bytes.size(), image.fileAlignment);
    const std::uint64_t tailStart = sectionRaw + sectionRawSize;
    const std::uint64_t outSize = tailStart + (keptEnd - dataEnd);
    const std::uint64_t newSizeOfImage = AlignUp(sectionRva + imports.bytes.size(), image.sectionAlignment);
    if (outSize > 0xFFFFFFFFull || newSizeOfImage > 0x80000000ull) {
        messages->push_back("refused: the rebound image would be too large");
        return RebindOutcome::kRefused;
    }
    // Where an old file offset lands in the new file.
    auto moved = [&](std::uint64_t offset) -> std::uint32_t {
        if (offset < image.sizeOfHeaders) {
            return static_cast<std::uint32_t>(offset);
        }
        if (offset < dataEnd) {
            return static_cast<std::uint32_t>(offset + delta);
        }
        return static_cast<std::uint32_t>(offset - dataEnd + tailStart);
    };

    std::vector<std::uint8_t>& o = *out;
    o.assign(static_cast<std::size_t>(outSize), 0);
    // The headers, the sections' data and what follows it, each read
    // through the accessor (ParseImage and the checks above saw that the
    // file holds them).
    auto copy = [&](std::uint64_t from, std::uint64_t length, std::uint64_t to) {
        const std::uint8_t* bytes;
        if (!ReadBytes(file, from, length, &bytes)) {
            return false;
        }
        WriteBytes(o, to, bytes, static_cast<std::size_t>(length));
        return true;
    };
    if (!copy(0, image.sizeOfHeaders, 0) ||
        !copy(image.sizeOfHeaders, dataEnd - image.sizeOfHeaders, image.sizeOfHeaders + delta) ||
        !copy(dataEnd, keptEnd - dataEnd, tailStart)) {
        o.clear();
        messages->push_back("corrupt: the file is shorter than its headers say");
        return RebindOutcome::kRefused;
    }
    WriteBytes(o, sectionRaw, imports.bytes.data(), imports.bytes.size());

    // The headers: what must change, and nothing else.
    const std::uint32_t opt = image.optionalOffset;
    if (a.bound && bound.address != 0) {
        if (static_cast<std::uint64_t>(bound.address) + bound.size <= image.sizeOfHeaders) {
            std::fill_n(o.data() + bound.address, bound.size, std::uint8_t(0));
        }
        WriteU32(o, image.directoriesOffset + 8 * kBoundImportDirectory, 0);
        WriteU32(o, image.directoriesOffset + 8 * kBoundImportDirectory + 4, 0);
    }
    if (signedImage) {
        WriteU32(o, image.directoriesOffset + 8 * kSecurityDirectory, 0);
        WriteU32(o, image.directoriesOffset + 8 * kSecurityDirectory + 4, 0);
    }
    WriteU32(o, image.directoriesOffset + 8 * kImportDirectory, sectionRva);
    WriteU32(o, image.directoriesOffset + 8 * kImportDirectory + 4, imports.directorySize);
    WriteU16(o, image.coffOffset + 2, static_cast<std::uint16_t>(image.sectionCount + 1));
    WriteU32(o, opt + optional_field::kSizeOfImage, static_cast<std::uint32_t>(newSizeOfImage));
    WriteU32(o, opt + optional_field::kSizeOfHeaders, static_cast<std::uint32_t>(newSizeOfHeaders));
    if (symbolsBegin != 0) {
        WriteU32(o, image.coffOffset + 8, moved(symbolsBegin));
    }
    for (const Section& s : image.sections) {
        for (std::uint32_t field : {section_field::kPointerToRawData, section_field::kPointerToRelocations,
                                    section_field::kPointerToLinenumbers}) {
            std::uint32_t pointer;
            ReadU32(file, s.headerOffset + field, &pointer);
            if (pointer != 0) {
                WriteU32(o, s.headerOffset + field, moved(pointer));
            }
        }
    }
    std::uint8_t header[kSectionHeaderSize] = {};
    std::memcpy(header, kNewSectionName, sizeof kNewSectionName);
    std::vector<std::uint8_t> h(header, header + sizeof header);
    WriteU32(h, section_field::kVirtualSize, static_cast<std::uint32_t>(imports.bytes.size()));
    WriteU32(h, section_field::kVirtualAddress, sectionRva);
    WriteU32(h, section_field::kSizeOfRawData, static_cast<std::uint32_t>(sectionRawSize));
    WriteU32(h, section_field::kPointerToRawData, static_cast<std::uint32_t>(sectionRaw));
    WriteU32(h, section_field::kCharacteristics, kNewSectionCharacteristics);
    WriteBytes(o, tableEnd, h.data(), h.size());
    for (std::uint32_t field : debugPointerOffsets) {
        std::uint32_t pointer;
        ReadU32(file, field, &pointer);
        WriteU32(o, moved(field), moved(pointer));
    }
    // Unbinding: the address tables get back the entries of their name
    // tables, as an unbound image holds them (and as the loader reads them
    // where it finds no name table).
    if (a.bound) {
        for (const ImportDescriptor& d : a.imports) {
            for (std::size_t i = 0; i < d.thunks.size(); ++i) {
                std::uint32_t offset;
                if (RvaToOffset(image, static_cast<std::uint32_t>(d.addressTable + 4 * i), 4, &offset)) {
                    WriteU32(o, moved(offset), d.thunks[i].value);
                }
            }
        }
    }
    patchForwarders(o, moved);
    WriteU32(o, checksumOffset, ImageChecksum(o, checksumOffset));

    std::string done = "rebound: " + std::to_string(toRebind) + " import" + (toRebind == 1 ? "" : "s") +
                       " now from tesmo.dll";
    if (!forwarders.empty()) {
        done += ", " + forwardersDone();
    }
    if (a.bound) {
        done += "; the binding dropped";
    }
    if (grow) {
        done += "; the headers grown by " + std::to_string(delta) + " bytes";
    }
    if (signedImage) {
        done += "; the signature removed";
    }
    messages->push_back(done);
    return RebindOutcome::kRewritten;
}

}  // namespace rebind
