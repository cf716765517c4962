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

constexpr std::uint32_t kOrdinalFlag = 0x80000000u;
constexpr std::uint32_t kPageSize = 0x1000;  // of x86: the least section alignment the loaders map by section
constexpr std::uint32_t kNewSectionCharacteristics = 0x40000040u;  // initialised data, readable
constexpr char kNewSectionName[sizeof SectionHeader::Name] = {'.', 't', 'e', 's', 'm', 'o', 0, 0};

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
    std::uint32_t Value = 0;  // as the name table holds it
    bool ByOrdinal = false;
    std::uint16_t Ordinal = 0;
    std::uint16_t Hint = 0;
    std::string Name;
    int Function = -1;  // index in kFunctions, or -1
};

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

struct Forwarder {
    std::uint32_t DllOffset = 0;  // file offset of the DLL part of the forwarder string
    std::string Dll;
    int Function = -1;
    std::string Target;  // the whole string, DLL.Name
};

struct Analysis {
    PeImage Image;
    std::vector<ImportedDll> Imports;
    std::vector<DelayLoadedDll> DelayImports;
    std::vector<Forwarder> Forwarders;
    std::set<std::uint32_t> NameOffsets;  // file offsets of names the tables refer to
    bool Bound = false;
    std::uint32_t ThunkCount = 0;
};

bool Fail(std::string* error, const std::string& message)
{
    *error = message;
    return false;
}

void NoteNameOffset(Analysis* a, std::uint32_t nameRva)
{
    std::uint32_t offset;
    if (RvaToOffset(a->Image, nameRva, 1, &offset)) {
        a->NameOffsets.insert(offset);
    }
}

// Reads a name table (or an address table standing in for one) from rva up to
// its zero entry. bias is subtracted from each name's address (the image base,
// for old delay-load tables that hold addresses rather than RVAs).
bool ReadThunks(Analysis* a, std::uint32_t rva, std::uint32_t bias, const std::string& dll, std::vector<Thunk>* thunks,
                std::string* error)
{
    for (std::uint32_t i = 0;; ++i) {
        if (i == kMaxThunksPerDescriptor || a->ThunkCount == kMaxThunks) {
            return Fail(error, "corrupt: an absurd number of imports from " + dll);
        }
        std::uint32_t value;
        if (!ReadElementAtRva(a->Image, rva, i, &value)) {
            return Fail(error, "corrupt: the import name table of " + dll + " lies outside the file");
        }
        if (value == 0) {
            return true;
        }
        ++a->ThunkCount;
        Thunk t;
        t.Value = value;
        if (value & kOrdinalFlag) {
            t.ByOrdinal = true;
            t.Ordinal = static_cast<std::uint16_t>(value & 0xFFFF);
        } else {
            const std::uint32_t hintName = value - bias;
            if (value < bias || !ReadRecordAtRva(a->Image, hintName, &t.Hint) ||
                !ReadCStringAtRva(a->Image, hintName + kHintSize, kMaxImportName, &t.Name)) {
                return Fail(error, "corrupt: an import name of " + dll + " lies outside the file");
            }
            t.Function = FunctionIndex(t.Name);
            NoteNameOffset(a, hintName + kHintSize);
        }
        thunks->push_back(t);
    }
}

// What a walk of a descriptor table does after one descriptor.
enum class Step { kNext, kEnd, kFailed };

Step Failed(std::string* error, const std::string& message)
{
    *error = message;
    return Step::kFailed;
}

// Walks the array of Record descriptors at the address of the directory at
// index, handing each to visit until it says kEnd (true) or kFailed (false,
// with *error set by visit). An absent directory is an empty table; a table
// outside the file, or without end, is corrupt. what names the table in
// errors ("import", "delay-load").
template <class Record, class Visit>
bool WalkDescriptors(const PeImage& image, Directory index, const char* what, std::string* error, Visit visit)
{
    const std::uint32_t base = DirectoryOf(image, index).Address;
    if (base == 0) {
        return true;
    }
    for (std::uint32_t i = 0;; ++i) {
        if (i == kMaxDescriptors) {
            return Fail(error, std::string("corrupt: an absurd number of ") + what + " descriptors");
        }
        Record record;
        if (!ReadElementAtRva(image, base, i, &record)) {
            return Fail(error, std::string("corrupt: the ") + what + " directory lies outside the file");
        }
        const Step step = visit(record);
        if (step != Step::kNext) {
            return step == Step::kEnd;
        }
    }
}

bool ReadImports(Analysis* a, std::string* error)
{
    const PeImage& image = a->Image;
    return WalkDescriptors<ImportDescriptor>(image, kImportDirectory, "import", error, [&](const ImportDescriptor& r) {
        // The loader stops at the first descriptor without a name or an
        // address table.
        if (r.Name == 0 || r.AddressTable == 0) {
            return Step::kEnd;
        }
        ImportedDll d;
        d.Record = r;
        if (!ReadCStringAtRva(image, r.Name, kMaxDllName, &d.Dll)) {
            return Failed(error, "corrupt: the name of an imported DLL lies outside the file");
        }
        if (r.TimeDateStamp != 0) {
            a->Bound = true;
        }
        // A name table that is the address table itself holds, once bound,
        // addresses.
        if ((r.NameTable == 0 || r.NameTable == r.AddressTable) && r.TimeDateStamp != 0) {
            return Failed(error,
                          "the imports of " + d.Dll +
                              " are bound and have no name table: their names are lost, nothing can rebind them");
        }
        // Without a name table the address table doubles as one.
        if (!ReadThunks(a, r.NameTable != 0 ? r.NameTable : r.AddressTable, 0, d.Dll, &d.Thunks, error)) {
            return Step::kFailed;
        }
        // An unbound address table on disk refers to names as well; a
        // rebound image keeps its old ones there.
        if (r.NameTable != 0 && r.TimeDateStamp == 0) {
            for (std::size_t j = 0; j < d.Thunks.size(); ++j) {
                std::uint32_t value;
                if (ReadElementAtRva(image, r.AddressTable, static_cast<std::uint32_t>(j), &value) &&
                    !(value & kOrdinalFlag)) {
                    NoteNameOffset(a, value + kHintSize);
                }
            }
        }
        a->Imports.push_back(std::move(d));
        return Step::kNext;
    });
}

bool ReadDelayImports(Analysis* a, std::string* error)
{
    const PeImage& image = a->Image;
    return WalkDescriptors<DelayLoadDescriptor>(
        image, kDelayImportDirectory, "delay-load", error, [&](const DelayLoadDescriptor& r) {
            if (r.Name == 0) {
                return Step::kEnd;
            }
            // Old tables (attribute bit 0 clear) hold addresses, not RVAs.
            const std::uint32_t bias = (r.Attributes & 1) ? 0 : image.Optional.ImageBase;
            DelayLoadedDll d;
            if (r.Name < bias || r.NameTable < bias || !ReadCStringAtRva(image, r.Name - bias, kMaxDllName, &d.Dll)) {
                return Failed(error, "corrupt: the name of a delay-loaded DLL lies outside the file");
            }
            if (r.NameTable != 0 && !ReadThunks(a, r.NameTable - bias, bias, d.Dll, &d.Thunks, error)) {
                return Step::kFailed;
            }
            a->DelayImports.push_back(std::move(d));
            return Step::kNext;
        });
}

bool ReadExports(Analysis* a, std::string* error)
{
    const PeImage& image = a->Image;
    const DataDirectory dir = DirectoryOf(image, kExportDirectory);
    if (dir.Address == 0) {
        return true;
    }
    ExportDirectory exports;
    if (!ReadRecordAtRva(image, dir.Address, &exports)) {
        return Fail(error, "corrupt: the export directory lies outside the file");
    }
    if (exports.NumberOfFunctions > kMaxExports || exports.NumberOfNames > kMaxExports) {
        return Fail(error, "corrupt: an absurd number of exports");
    }
    // Exported names are not run-time look-ups.
    for (std::uint32_t i = 0; i < exports.NumberOfNames; ++i) {
        std::uint32_t nameRva;
        if (!ReadElementAtRva(image, exports.AddressOfNames, i, &nameRva)) {
            return Fail(error, "corrupt: the export name table lies outside the file");
        }
        NoteNameOffset(a, nameRva);
    }
    for (std::uint32_t i = 0; i < exports.NumberOfFunctions; ++i) {
        std::uint32_t rva;
        if (!ReadElementAtRva(image, exports.AddressOfFunctions, i, &rva)) {
            return Fail(error, "corrupt: the export address table lies outside the file");
        }
        // An address inside the export directory is a forwarder: "DLL.Name".
        if (rva < dir.Address || rva - dir.Address >= dir.Size) {
            continue;
        }
        Forwarder f;
        std::uint32_t offset;
        if (!ReadCStringAtRva(image, rva, kMaxImportName, &f.Target) || !RvaToOffset(image, rva, 1, &offset)) {
            return Fail(error, "corrupt: an export forwarder lies outside the file");
        }
        const std::size_t dot = f.Target.rfind('.');
        if (dot == std::string::npos) {
            continue;
        }
        f.Dll = f.Target.substr(0, dot);
        f.Function = FunctionIndex(f.Target.substr(dot + 1));
        f.DllOffset = offset;
        NoteNameOffset(a, static_cast<std::uint32_t>(rva + dot + 1));
        if (f.Function >= 0) {
            a->Forwarders.push_back(f);
        }
    }
    return true;
}

bool Analyse(const ByteView& file, Analysis* a, std::string* error)
{
    if (!ParseImage(file, &a->Image, error)) {
        return false;
    }
    if (DirectoryOf(a->Image, kBoundImportDirectory).Address != 0) {
        a->Bound = true;
    }
    return ReadImports(a, error) && ReadDelayImports(a, error) && ReadExports(a, error);
}

// How one import is described: "tesmo.dll (by name)", "ntdll.dll (ordinal 5)".
std::string Describe(const std::string& dll, const Thunk& t)
{
    if (t.ByOrdinal) {
        return dll + " (by ordinal " + std::to_string(t.Ordinal) + ")";
    }
    return dll + " (by name)";
}

// The tesmo.dll function an ordinal import of it names, or -1.
int TesmoOrdinalFunction(const Thunk& t)
{
    return t.ByOrdinal && t.Ordinal >= 1 && t.Ordinal <= kFunctionCount ? t.Ordinal - 1 : -1;
}

// Names of the four held as whole strings in loaded sections that no table
// refers to: run-time look-ups.
void FindLookups(const Analysis& a, std::vector<std::string>* lines)
{
    for (const Section& s : a.Image.Sections) {
        const std::uint8_t* bytes;
        if (s.Header.SizeOfRawData == 0 || (s.Header.Characteristics & kSectionDiscardable) ||
            !ReadBytes(a.Image.File, s.Header.PointerToRawData, s.Header.SizeOfRawData, &bytes)) {
            continue;
        }
        const std::uint8_t* end = bytes + s.Header.SizeOfRawData;
        for (int f = 0; f < kFunctionCount; ++f) {
            const std::size_t length = std::strlen(kFunctions[f]);
            const auto* name = reinterpret_cast<const std::uint8_t*>(kFunctions[f]);
            const std::boyer_moore_horspool_searcher<const std::uint8_t*> searcher(name, name + length);
            bool reported = false;
            for (const std::uint8_t* at = std::search(bytes, end, searcher); at != end && !reported;
                 at = std::search(at + 1, end, searcher)) {
                const bool whole = (at == bytes || !(std::isalnum(at[-1]) || at[-1] == '_' || at[-1] == '@')) &&
                                   at + length < end && at[length] == 0;
                const auto offset = s.Header.PointerToRawData + static_cast<std::uint32_t>(at - bytes);
                if (whole && a.NameOffsets.count(offset) == 0) {
                    lines->push_back(std::string("warning: holds the name ") + kFunctions[f] + " as a string in " +
                                     s.Name +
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
    for (const ImportedDll& d : a.Imports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0) {
                note(t.Function, d.Dll, Describe(d.Dll, t));
            } else if (IsTesmo(d.Dll) && TesmoOrdinalFunction(t) >= 0) {
                note(TesmoOrdinalFunction(t), d.Dll, Describe(d.Dll, t));
            } else if (t.ByOrdinal && IsNtdll(d.Dll)) {
                unknown.push_back(Describe(d.Dll, t) +
                                  ": may be one of the four; ntdll's ordinals differ between builds");
                elsewhere = true;
            }
        }
    }
    for (const DelayLoadedDll& d : a.DelayImports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0) {
                note(t.Function, d.Dll, Describe(d.Dll, t) + ", delay-loaded");
            } else if (IsTesmo(d.Dll) && TesmoOrdinalFunction(t) >= 0) {
                note(TesmoOrdinalFunction(t), d.Dll, Describe(d.Dll, t) + ", delay-loaded");
            } else if (t.ByOrdinal && IsNtdll(d.Dll)) {
                unknown.push_back(Describe(d.Dll, t) +
                                  ", delay-loaded: may be one of the four; ntdll's ordinals differ between builds");
                elsewhere = true;
            }
        }
    }
    for (const Forwarder& f : a.Forwarders) {
        note(f.Function, f.Dll, "an export forwarded to " + f.Target);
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
    const ImportedDll* Original = nullptr;
    std::size_t First = 0;
    std::size_t Count = 0;
    std::string Dll;
};

// Where the rewrite puts the new import directory, in the new section.
struct NewImports {
    std::vector<std::uint8_t> Bytes;  // the section's content
    std::uint32_t DirectorySize = 0;
};

// Builds the new section's content for a section at rva: descriptors, then
// name tables, then DLL names, then hint/name entries. Every entry of an
// original name table is copied in order, its name with its hint; the four
// from ntdll.dll get tesmo.dll's hints.
NewImports BuildImports(const std::vector<Run>& runs, std::uint32_t rva, bool dropBinding)
{
    std::vector<std::string> dlls;
    for (const Run& r : runs) {
        if (std::find(dlls.begin(), dlls.end(), r.Dll) == dlls.end()) {
            dlls.push_back(r.Dll);
        }
    }
    const std::uint32_t descriptorsSize = static_cast<std::uint32_t>((runs.size() + 1) * sizeof(ImportDescriptor));
    std::uint32_t tablesSize = 0;
    for (const Run& r : runs) {
        tablesSize += static_cast<std::uint32_t>((r.Count + 1) * kTableEntrySize);
    }
    std::vector<std::uint32_t> dllOffsets;
    std::uint32_t at = descriptorsSize + tablesSize;
    for (const std::string& dll : dlls) {
        dllOffsets.push_back(at);
        at += static_cast<std::uint32_t>(AlignUp(dll.size() + 1, 2));
    }
    const std::uint32_t hintNamesOffset = at;
    for (const Run& r : runs) {
        for (std::size_t i = 0; i < r.Count; ++i) {
            const Thunk& t = r.Original->Thunks[r.First + i];
            if (!t.ByOrdinal) {
                at += static_cast<std::uint32_t>(AlignUp(kHintSize + t.Name.size() + 1, 2));
            }
        }
    }
    NewImports result;
    result.Bytes.assign(at, 0);
    result.DirectorySize = descriptorsSize;
    std::uint32_t table = descriptorsSize;
    std::uint32_t hintName = hintNamesOffset;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        const std::size_t dllIndex = static_cast<std::size_t>(std::find(dlls.begin(), dlls.end(), r.Dll) -
                                                              dlls.begin());
        ImportDescriptor descriptor = {};
        descriptor.NameTable = rva + table;
        descriptor.TimeDateStamp = dropBinding ? 0 : r.Original->Record.TimeDateStamp;
        descriptor.ForwarderChain = dropBinding ? 0 : r.Original->Record.ForwarderChain;
        descriptor.Name = rva + dllOffsets[dllIndex];
        descriptor.AddressTable = static_cast<std::uint32_t>(r.Original->Record.AddressTable +
                                                             kTableEntrySize * r.First);
        WriteRecord(result.Bytes, k * sizeof(ImportDescriptor), descriptor);
        for (std::size_t i = 0; i < r.Count; ++i) {
            const Thunk& t = r.Original->Thunks[r.First + i];
            if (t.ByOrdinal) {
                WriteRecord(result.Bytes, table, t.Value);
            } else {
                const bool toTesmo = t.Function >= 0 && IsTesmo(r.Dll);
                const std::uint16_t hint = toTesmo ? static_cast<std::uint16_t>(t.Function) : t.Hint;
                WriteRecord(result.Bytes, table, rva + hintName);
                WriteRecord(result.Bytes, hintName, hint);
                WriteBytes(result.Bytes, hintName + kHintSize, reinterpret_cast<const std::uint8_t*>(t.Name.data()),
                           t.Name.size());
                hintName += static_cast<std::uint32_t>(AlignUp(kHintSize + t.Name.size() + 1, 2));
            }
            table += kTableEntrySize;
        }
        table += kTableEntrySize;  // the zero entry
    }
    for (std::size_t i = 0; i < dlls.size(); ++i) {
        WriteBytes(result.Bytes, dllOffsets[i], reinterpret_cast<const std::uint8_t*>(dlls[i].data()), dlls[i].size());
    }
    return result;
}

// A range of the file after the sections that the rewrite knows and keeps
// (or drops).
struct TailItem {
    std::uint64_t Begin;
    std::uint64_t End;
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
    const PeImage& image = a.Image;

    // What there is to do, and what is left alone.
    std::size_t toRebind = 0;
    for (const ImportedDll& d : a.Imports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && IsNtdll(d.Dll)) {
                ++toRebind;
            } else if (t.Function >= 0 && !IsTesmo(d.Dll)) {
                messages->push_back(std::string("left as it is: ") + t.Name + " imported from " + d.Dll);
            } else if (t.ByOrdinal && IsNtdll(d.Dll)) {
                messages->push_back("left as it is: " + Describe(d.Dll, t) +
                                    ", which may be one of the four; ntdll's ordinals differ between builds, so "
                                    "only a relink can tell");
            }
        }
    }
    for (const DelayLoadedDll& d : a.DelayImports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && !IsTesmo(d.Dll)) {
                messages->push_back(std::string("refused: ") + t.Name + " is delay-loaded from " + d.Dll +
                                    ", which this tool does not rewrite (the delay-load code refers to its "
                                    "descriptor): relink with tesmo's import library");
                return RebindOutcome::kRefused;
            }
        }
    }
    std::vector<const Forwarder*> forwarders;
    for (const Forwarder& f : a.Forwarders) {
        if (IsNtdll(f.Dll)) {
            forwarders.push_back(&f);
        }
    }
    if (toRebind == 0 && forwarders.empty()) {
        const bool fromTesmo = std::any_of(a.Imports.begin(), a.Imports.end(), [](const ImportedDll& d) {
            return IsTesmo(d.Dll) && std::any_of(d.Thunks.begin(), d.Thunks.end(), [](const Thunk& t) {
                       return t.Function >= 0 || TesmoOrdinalFunction(t) >= 0;
                   });
        });
        messages->push_back(fromTesmo ? "nothing to do: imports the four from tesmo.dll already"
                                      : "nothing to do: imports none of the four from ntdll.dll");
        return RebindOutcome::kNothingToDo;
    }

    const bool signedImage = DirectoryOf(image, kSecurityDirectory).Address != 0;
    if (signedImage && !options.StripSignature) {
        messages->push_back(
            "refused: the image has an Authenticode signature, which a rewrite voids; "
            "--strip-signature removes it");
        return RebindOutcome::kRefused;
    }

    // A forwarder "ntdll.Name" becomes "tesmo.Name": the same length, in place.
    auto patchForwarders = [&](std::vector<std::uint8_t>& o, const std::function<std::uint32_t(std::uint64_t)>& moved) {
        for (const Forwarder* f : forwarders) {
            const std::string replacement = f->Dll.size() == 5 ? "tesmo" : "tesmo.dll";
            WriteBytes(o, moved(f->DllOffset), reinterpret_cast<const std::uint8_t*>(replacement.data()),
                       replacement.size());
        }
    };
    auto forwardersDone = [&]() {
        return std::to_string(forwarders.size()) + " export forwarder" + (forwarders.size() == 1 ? "" : "s") +
               " now to tesmo";
    };
    const auto checksumOffset = static_cast<std::uint32_t>(image.OptionalOffset + offsetof(OptionalHeader32, CheckSum));
    if (toRebind == 0) {
        // Only forwarders: the file keeps its layout (and a signature its
        // place, but not its validity: it is removed as above).
        out->assign(file.Data, file.Data + file.Size);
        patchForwarders(*out, [](std::uint64_t offset) { return static_cast<std::uint32_t>(offset); });
        if (signedImage) {
            const DataDirectory dir = DirectoryOf(image, kSecurityDirectory);
            if (static_cast<std::uint64_t>(dir.Address) + dir.Size != file.Size) {
                messages->push_back("refused: the signature is not the last thing in the file");
                return RebindOutcome::kRefused;
            }
            out->resize(dir.Address);
            WriteRecord(*out, DirectoryOffset(image, kSecurityDirectory), DataDirectory{});
        }
        WriteRecord(*out, checksumOffset, ImageChecksum(*out, checksumOffset));
        messages->push_back("rebound: " + forwardersDone() + (signedImage ? "; the signature removed" : ""));
        return RebindOutcome::kRewritten;
    }

    if (image.Coff.NumberOfSections >= kMaxSections) {
        messages->push_back("refused: the image has " + std::to_string(image.Coff.NumberOfSections) +
                            " sections, the most the loaders map: one more would not load");
        return RebindOutcome::kRefused;
    }

    // What follows the sections: a COFF symbol table with its string table,
    // debug data, a signature; anything else is refused.
    const std::uint64_t dataEnd = image.SectionDataEnd;
    std::vector<TailItem> tail;
    std::uint64_t symbolsBegin = 0;
    if (image.Coff.PointerToSymbolTable != 0) {
        std::uint32_t stringsSize;
        const std::uint64_t strings = static_cast<std::uint64_t>(image.Coff.PointerToSymbolTable) +
                                      static_cast<std::uint64_t>(image.Coff.NumberOfSymbols) * kCoffSymbolSize;
        const std::uint8_t* bytes;
        if (!ReadRecord(file, strings, &stringsSize) || stringsSize < sizeof stringsSize ||
            !ReadBytes(file, strings, stringsSize, &bytes)) {
            messages->push_back("corrupt: the COFF symbol table or its string table lies outside the file");
            return RebindOutcome::kRefused;
        }
        if (image.Coff.PointerToSymbolTable < dataEnd) {
            messages->push_back("refused: the COFF symbol table lies among the sections");
            return RebindOutcome::kRefused;
        }
        symbolsBegin = image.Coff.PointerToSymbolTable;
        tail.push_back({symbolsBegin, strings + stringsSize});
    }
    // The debug directory's entries: their file pointers follow their data;
    // data after the sections (in none of them) is kept with the tail.
    std::vector<std::uint32_t> debugPointerOffsets;  // file offsets of PointerToRawData fields
    const DataDirectory debug = DirectoryOf(image, kDebugDirectory);
    if (debug.Address != 0) {
        const auto count = static_cast<std::uint32_t>(debug.Size / sizeof(DebugDirectoryEntry));
        if (count > kMaxDebugEntries) {
            messages->push_back("corrupt: an absurd number of debug directory entries");
            return RebindOutcome::kRefused;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto entryRva = static_cast<std::uint32_t>(debug.Address + i * sizeof(DebugDirectoryEntry));
            std::uint32_t offset;
            DebugDirectoryEntry entry;
            if (!RvaToOffset(image, entryRva, sizeof entry, &offset) || !ReadRecord(file, offset, &entry)) {
                messages->push_back("corrupt: the debug directory lies outside the file");
                return RebindOutcome::kRefused;
            }
            const std::uint32_t size = entry.SizeOfData, pointer = entry.PointerToRawData;
            const std::uint8_t* bytes;
            if (pointer != 0 && (pointer < image.Optional.SizeOfHeaders || !ReadBytes(file, pointer, size, &bytes))) {
                messages->push_back("corrupt: debug data lies outside the file");
                return RebindOutcome::kRefused;
            }
            if (pointer != 0) {
                debugPointerOffsets.push_back(
                    static_cast<std::uint32_t>(offset + offsetof(DebugDirectoryEntry, PointerToRawData)));
                if (pointer >= dataEnd) {
                    tail.push_back({pointer, static_cast<std::uint64_t>(pointer) + size});
                }
            }
        }
    }
    std::uint64_t keptEnd = file.Size;  // what of the file is kept: all but a signature
    if (signedImage) {
        const DataDirectory dir = DirectoryOf(image, kSecurityDirectory);
        const std::uint64_t end = static_cast<std::uint64_t>(dir.Address) + dir.Size;
        if (dir.Address < dataEnd || end > file.Size || !AllZero(file, end, file.Size)) {
            messages->push_back("refused: the signature is not the last thing in the file");
            return RebindOutcome::kRefused;
        }
        keptEnd = dir.Address;
    }
    std::sort(tail.begin(), tail.end(), [](const TailItem& x, const TailItem& y) { return x.Begin < y.Begin; });
    std::uint64_t covered = dataEnd;
    for (const TailItem& item : tail) {
        if (item.End > keptEnd) {
            messages->push_back("refused: the symbol table or debug data overlaps the signature");
            return RebindOutcome::kRefused;
        }
        if (!AllZero(file, covered, item.Begin)) {
            break;
        }
        covered = std::max(covered, item.End);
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
    const DataDirectory bound = DirectoryOf(image, kBoundImportDirectory);
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(image.SectionTableOffset) +
                                   sizeof(SectionHeader) * image.Coff.NumberOfSections;
    const std::uint64_t newTableEnd = tableEnd + sizeof(SectionHeader);
    std::uint32_t firstAddress = 0xFFFFFFFFu;
    for (const Section& s : image.Sections) {
        firstAddress = std::min(firstAddress, s.Header.VirtualAddress);
    }
    const bool grow = newTableEnd > image.Optional.SizeOfHeaders;
    const std::uint32_t delta = grow ? image.Optional.FileAlignment : 0;
    const std::uint64_t newSizeOfHeaders = static_cast<std::uint64_t>(image.Optional.SizeOfHeaders) + delta;
    if (newSizeOfHeaders > firstAddress) {
        messages->push_back(
            "refused: no room for one more section header: the headers would reach the first "
            "section's address");
        return RebindOutcome::kRefused;
    }
    {
        const std::uint64_t slackEnd = std::min<std::uint64_t>(newTableEnd, image.Optional.SizeOfHeaders);
        for (std::uint64_t i = tableEnd; i < slackEnd; ++i) {
            const bool inBound = bound.Address != 0 && i >= bound.Address && i - bound.Address < bound.Size;
            const std::uint8_t* b;
            if (!inBound && (!ReadBytes(file, i, 1, &b) || *b != 0)) {
                messages->push_back("refused: the headers hold data right after the section table");
                return RebindOutcome::kRefused;
            }
        }
    }

    // The new directory's runs.
    std::vector<Run> runs;
    for (const ImportedDll& d : a.Imports) {
        if (d.Thunks.empty()) {
            runs.push_back({&d, 0, 0, d.Dll});
        }
        for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
            const bool toTesmo = d.Thunks[i].Function >= 0 && IsNtdll(d.Dll);
            const std::string dll = toTesmo ? std::string(kTesmoDll) : d.Dll;
            if (i == 0 || runs.back().Dll != dll) {
                runs.push_back({&d, i, 0, dll});
            }
            ++runs.back().Count;
        }
    }

    // Addresses and file offsets of the new section and of what moves. The
    // NT loaders take sections to be adjacent: the new one starts where the
    // last one ends as they map it, not at a SizeOfImage that reaches further.
    const std::uint32_t sectionAlignment = image.Optional.SectionAlignment;
    std::uint64_t addressEnd = 0;
    for (const Section& s : image.Sections) {
        addressEnd = std::max<std::uint64_t>(
            addressEnd,
            AlignUp(static_cast<std::uint64_t>(s.Header.VirtualAddress) + SectionExtent(s.Header), sectionAlignment));
    }
    const std::uint32_t sectionRva = static_cast<std::uint32_t>(addressEnd);
    const NewImports imports = BuildImports(runs, sectionRva, a.Bound);
    // Below a page of section alignment the loaders map the file as it is,
    // each section's data at the file offset equal to its address: the new
    // section's data too, and the headers cannot grow.
    const bool flat = sectionAlignment < kPageSize;
    if (flat && (grow || sectionRva < dataEnd)) {
        messages->push_back(
            "refused: the sections sit at file offsets equal to their addresses (a section alignment below a "
            "page), and one more section header or section would not fit that layout");
        return RebindOutcome::kRefused;
    }
    const std::uint64_t sectionRaw = flat ? sectionRva : AlignUp(dataEnd + delta, image.Optional.FileAlignment);
    const std::uint64_t sectionRawSize = AlignUp(imports.Bytes.size(), image.Optional.FileAlignment);
    const std::uint64_t tailStart = sectionRaw + sectionRawSize;
    const std::uint64_t outSize = tailStart + (keptEnd - dataEnd);
    const std::uint64_t newSizeOfImage = std::max(AlignUp(image.Optional.SizeOfImage, sectionAlignment),
                                                  AlignUp(sectionRva + imports.Bytes.size(), sectionAlignment));
    if (outSize > 0xFFFFFFFFull || newSizeOfImage > 0x80000000ull) {
        messages->push_back("refused: the rebound image would be too large");
        return RebindOutcome::kRefused;
    }
    // Where an old file offset lands in the new file.
    auto moved = [&](std::uint64_t offset) -> std::uint32_t {
        if (offset < image.Optional.SizeOfHeaders) {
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
    if (!copy(0, image.Optional.SizeOfHeaders, 0) ||
        !copy(image.Optional.SizeOfHeaders, dataEnd - image.Optional.SizeOfHeaders,
              image.Optional.SizeOfHeaders + delta) ||
        !copy(dataEnd, keptEnd - dataEnd, tailStart)) {
        o.clear();
        messages->push_back("corrupt: the file is shorter than its headers say");
        return RebindOutcome::kRefused;
    }
    WriteBytes(o, sectionRaw, imports.Bytes.data(), imports.Bytes.size());

    // The headers: what must change, field by field, and nothing else.
    const std::uint32_t coff = image.FileHeaderOffset;
    const std::uint32_t opt = image.OptionalOffset;
    if (a.Bound && bound.Address != 0) {
        if (static_cast<std::uint64_t>(bound.Address) + bound.Size <= image.Optional.SizeOfHeaders) {
            const std::vector<std::uint8_t> zeros(bound.Size, 0);
            WriteBytes(o, bound.Address, zeros.data(), zeros.size());
        }
        WriteRecord(o, DirectoryOffset(image, kBoundImportDirectory), DataDirectory{});
    }
    if (signedImage) {
        WriteRecord(o, DirectoryOffset(image, kSecurityDirectory), DataDirectory{});
    }
    WriteRecord(o, DirectoryOffset(image, kImportDirectory), DataDirectory{sectionRva, imports.DirectorySize});
    WriteRecord(o, coff + offsetof(FileHeader, NumberOfSections),
                static_cast<std::uint16_t>(image.Coff.NumberOfSections + 1));
    WriteRecord(o, opt + offsetof(OptionalHeader32, SizeOfImage), static_cast<std::uint32_t>(newSizeOfImage));
    WriteRecord(o, opt + offsetof(OptionalHeader32, SizeOfHeaders), static_cast<std::uint32_t>(newSizeOfHeaders));
    if (symbolsBegin != 0) {
        WriteRecord(o, coff + offsetof(FileHeader, PointerToSymbolTable), moved(symbolsBegin));
    }
    for (const Section& s : image.Sections) {
        for (std::size_t field :
             {offsetof(SectionHeader, PointerToRawData), offsetof(SectionHeader, PointerToRelocations),
              offsetof(SectionHeader, PointerToLinenumbers)}) {
            std::uint32_t pointer = 0;
            ReadRecord(file, s.HeaderOffset + field, &pointer);
            if (pointer != 0) {
                WriteRecord(o, s.HeaderOffset + field, moved(pointer));
            }
        }
    }
    SectionHeader header = {};
    std::memcpy(header.Name, kNewSectionName, sizeof header.Name);
    header.VirtualSize = static_cast<std::uint32_t>(imports.Bytes.size());
    header.VirtualAddress = sectionRva;
    header.SizeOfRawData = static_cast<std::uint32_t>(sectionRawSize);
    header.PointerToRawData = static_cast<std::uint32_t>(sectionRaw);
    header.Characteristics = kNewSectionCharacteristics;
    WriteRecord(o, tableEnd, header);
    for (std::uint32_t field : debugPointerOffsets) {
        std::uint32_t pointer = 0;
        ReadRecord(file, field, &pointer);
        WriteRecord(o, moved(field), moved(pointer));
    }
    // Unbinding: the address tables get back the entries of their name
    // tables, as an unbound image holds them (and as the loader reads them
    // where it finds no name table).
    if (a.Bound) {
        for (const ImportedDll& d : a.Imports) {
            for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
                std::uint32_t offset;
                if (RvaToOffset(image, static_cast<std::uint32_t>(d.Record.AddressTable + kTableEntrySize * i),
                                kTableEntrySize, &offset)) {
                    WriteRecord(o, moved(offset), d.Thunks[i].Value);
                }
            }
        }
    }
    patchForwarders(o, moved);
    WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));

    std::string done = "rebound: " + std::to_string(toRebind) + " import" + (toRebind == 1 ? "" : "s") +
                       " now from tesmo.dll";
    if (!forwarders.empty()) {
        done += ", " + forwardersDone();
    }
    if (a.Bound) {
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
