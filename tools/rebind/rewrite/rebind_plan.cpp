// SPDX-License-Identifier: MIT
#include "rewrite/rebind_plan.h"

#include <algorithm>
#include <array>
#include <map>

namespace rebind {

namespace {

// A range of the file after the sections that the rewrite knows and keeps.
struct TailItem {
    std::uint64_t Begin;
    std::uint64_t End;
};

using FunctionSet = std::array<bool, KeyedFunctionCount>;

// "NtWaitForKeyedEvent", "NtOpenKeyedEvent and NtWaitForKeyedEvent", "the four".
std::string FunctionList(const FunctionSet& functions)
{
    std::vector<const char*> names;
    for (int f = 0; f < KeyedFunctionCount; ++f) {
        if (functions[static_cast<std::size_t>(f)]) {
            names.push_back(KeyedFunctions[f]);
        }
    }
    if (names.size() == KeyedFunctionCount) {
        return "the four";
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    }
    return list;
}

// Why an image that takes none of the four from ntdll.dll by name has
// nothing to rewrite: each case that applies, or that it imports none.
std::string WhyNothingToDo(const ImageModel& model)
{
    FunctionSet fromTesmo = {}, forwardedToTesmo = {};
    std::map<std::string, FunctionSet> elsewhere;  // by DLL, as the image names it
    std::vector<std::string> ordinals;
    auto note = [&](const std::string& dll, const Thunk& t) {
        const int f = ImportedFunction(dll, t);
        if (f >= 0) {
            (IsTesmo(dll) ? fromTesmo : elsewhere[dll])[static_cast<std::size_t>(f)] = true;
        } else if (t.ByOrdinal && IsNtdll(dll)) {
            ordinals.push_back(std::to_string(t.Ordinal));
        }
    };
    for (const ImportedDll& d : model.Imports) {
        for (const Thunk& t : d.Thunks) {
            note(d.Dll, t);
        }
    }
    for (const DelayLoadedDll& d : model.DelayImports) {
        for (const Thunk& t : d.Thunks) {
            note(d.Dll, t);
        }
    }
    for (const Forwarder& f : model.Forwarders) {
        (IsTesmo(f.Dll) ? forwardedToTesmo : elsewhere[f.Dll])[static_cast<std::size_t>(f.Function)] = true;
    }
    auto any = [](const FunctionSet& set) { return std::find(set.begin(), set.end(), true) != set.end(); };
    std::vector<std::string> reasons;
    if (any(fromTesmo)) {
        reasons.push_back("imports " + FunctionList(fromTesmo) + " from tesmo.dll already");
    }
    if (any(forwardedToTesmo)) {
        reasons.push_back("forwards " + FunctionList(forwardedToTesmo) + " to tesmo already");
    }
    if (!ordinals.empty()) {
        reasons.push_back("its only imports that may be the four are by ordinal from ntdll.dll (" +
                          Join(ordinals, ", ") + ")");
    }
    for (const auto& [dll, functions] : elsewhere) {
        reasons.push_back("takes " + FunctionList(functions) + " from " + dll + ", not from ntdll.dll");
    }
    return reasons.empty() ? "imports none of the four" : Join(reasons, "; ");
}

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

// The file ranges of the tables the loader reads beside the strings: the
// export directory and its three tables, the import and delay-load
// descriptors, each import's name table and, withAddressTables, its
// address table.
std::vector<std::pair<std::uint64_t, std::uint64_t>> TableRanges(const ImageModel& model, bool withAddressTables)
{
    const PeImage& image = model.Headers;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    auto add = [&](std::uint32_t rva, std::uint64_t length) {
        std::uint32_t offset;
        if (length != 0 && RvaToOffset(image, rva, 1, &offset)) {
            ranges.emplace_back(offset, offset + length);
        }
    };
    const DataDirectory exportDirectory = DirectoryOf(image, Directory::Export);
    ExportDirectory exports;
    if (exportDirectory.Address != 0 && ReadRecordAtRva(image, exportDirectory.Address, &exports)) {
        add(exportDirectory.Address, sizeof exports);
        add(exports.AddressOfFunctions, std::uint64_t{TableEntrySize} * exports.NumberOfFunctions);
        add(exports.AddressOfNames, std::uint64_t{TableEntrySize} * exports.NumberOfNames);
        add(exports.AddressOfNameOrdinals, std::uint64_t{sizeof(std::uint16_t)} * exports.NumberOfNames);
    }
    add(DirectoryOf(image, Directory::Import).Address, sizeof(ImportDescriptor) * (model.Imports.size() + 1));
    add(DirectoryOf(image, Directory::DelayImport).Address,
        sizeof(DelayLoadDescriptor) * (model.DelayImports.size() + 1));
    for (const ImportedDll& d : model.Imports) {
        add(d.Record.NameTable, std::uint64_t{TableEntrySize} * (d.Thunks.size() + 1));
        if (withAddressTables) {
            add(d.Record.AddressTable, std::uint64_t{TableEntrySize} * (d.Thunks.size() + 1));
        }
    }
    return ranges;
}

// What the loader reads beside the bytes a rewrite changes, found once per
// plan, however many ranges are then asked about: the tables (TableRanges,
// the address tables when withAddressTables) and the strings, each a name,
// an imported DLL's name or a forwarder.
struct LoaderReads {
    struct Text {
        std::uint64_t Start;
        std::uint64_t Stop;  // its ending zero, or the file's end when it has none
        bool Forwarder;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Tables;
    std::vector<Text> Strings;
};

LoaderReads FindLoaderReads(const ImageModel& model, bool withAddressTables)
{
    const PeImage& image = model.Headers;
    LoaderReads reads;
    reads.Tables = TableRanges(model, withAddressTables);
    auto add = [&](std::uint32_t offset, bool forwarder) {
        std::uint64_t stop = offset;
        const std::uint8_t* byte;
        while (ReadBytes(image.File, stop, 1, &byte) && *byte != 0) {
            ++stop;
        }
        reads.Strings.push_back({offset, stop, forwarder});
    };
    for (const std::uint32_t offset : model.NameOffsets) {
        add(offset, false);
    }
    for (const ImportedDll& d : model.Imports) {
        std::uint32_t offset;
        if (RvaToOffset(image, d.Record.Name, 1, &offset)) {
            add(offset, false);
        }
    }
    for (const ExportedFunction& e : model.Exports.Functions) {
        std::uint32_t offset;
        if (e.Forwarded && RvaToOffset(image, e.Rva, 1, &offset)) {
            add(offset, true);
        }
    }
    return reads;
}

// Whether anything of reads shares bytes with the file range [begin, end),
// which the rewrite changes: a table, or a string that runs into it or
// starts inside it (but the forwarder string at same, the range's own).
bool Overlaps(const LoaderReads& reads, std::uint64_t begin, std::uint64_t end, std::uint64_t same)
{
    for (const auto& [from, to] : reads.Tables) {
        if (from < end && to > begin) {
            return true;
        }
    }
    for (const LoaderReads::Text& text : reads.Strings) {
        // The same string (two ordinals may forward through it) changes as one.
        if (text.Forwarder && text.Start == same) {
            continue;
        }
        if (text.Start < end && (text.Start >= begin || text.Stop > begin)) {
            return true;
        }
    }
    return false;
}

// The imports and forwarders to rewrite, counted into *plan; refused when
// one of the four is delay-loaded from another DLL than tesmo.dll, or when
// a forwarder to rewrite shares its bytes with anything else the loader
// reads.
Failure FindWhatToDo(const ImageModel& model, RebindPlan* plan)
{
    for (const ImportedDll& d : model.Imports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && IsNtdll(d.Dll)) {
                ++plan->ToRebind;
            }
        }
    }
    for (const DelayLoadedDll& d : model.DelayImports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && !IsTesmo(d.Dll)) {
                return RefusedError(t.Name + " is delay-loaded from " + d.Dll +
                                    ", which this tool does not rewrite (the delay-load code refers to its "
                                    "descriptor): relink with tesmo's import library");
            }
        }
    }
    std::optional<LoaderReads> reads;
    for (const Forwarder& f : model.Forwarders) {
        if (IsNtdll(f.Dll)) {
            if (!reads) {
                reads = FindLoaderReads(model, true);
            }
            // The DLL part is rewritten in place: nothing else may share it.
            if (Overlaps(*reads, f.DllOffset, std::uint64_t{f.DllOffset} + f.Dll.size(), f.DllOffset)) {
                return RefusedError("the export forwarder to " + f.Target +
                                    " shares its bytes with a table or another name, which rewriting it in place "
                                    "would change");
            }
            plan->Forwarders.push_back(&f);
        }
    }
    return std::nullopt;
}

// The one rule for a signature a rewrite removes: it is the last thing in
// the file, after every section's data and followed by nothing but zero
// bytes (padding), so that cutting the file where it starts loses nothing
// else.
Failure SignatureIsLast(const PeImage& image, const DataDirectory& security)
{
    const ByteView& file = image.File;
    const std::uint64_t end = static_cast<std::uint64_t>(security.Address) + security.Size;
    if (end > file.Size) {
        return Truncated("the signature", security.Address, security.Size, file.Size);
    }
    if (security.Address < image.SectionDataEnd || !AllZero(file, end, file.Size)) {
        return RefusedError("the signature is not the last thing in the file");
    }
    return std::nullopt;
}

// What follows the sections: a COFF symbol table with its string table,
// debug data, a signature (security, to be removed when plan says so);
// anything else is refused. Sets plan->KeptEnd.
Failure PlanTail(const ImageModel& model, const DataDirectory& security, RebindPlan* plan)
{
    const PeImage& image = model.Headers;
    const ByteView& file = image.File;
    const std::uint64_t dataEnd = image.SectionDataEnd;
    std::vector<TailItem> tail;
    if (model.Symbols.Present) {
        if (model.Symbols.Problem) {
            return model.Symbols.Problem;
        }
        if (model.Symbols.Begin < dataEnd) {
            return RefusedError("the COFF symbol table lies among the sections");
        }
        tail.push_back({model.Symbols.Begin, model.Symbols.End});
    }
    // Debug data after the sections (in none of them) is kept with the tail.
    if (model.Debug.Problem) {
        return model.Debug.Problem;
    }
    for (const DebugEntry& e : model.Debug.Entries) {
        const std::uint32_t pointer = e.Entry.PointerToRawData;
        if (pointer != 0 && pointer >= dataEnd) {
            tail.push_back({pointer, static_cast<std::uint64_t>(pointer) + e.Entry.SizeOfData});
        }
    }
    if (plan->RemoveSignature) {
        if (Failure notLast = SignatureIsLast(image, security)) {
            return notLast;
        }
        plan->KeptEnd = security.Address;
    }
    std::sort(tail.begin(), tail.end(), [](const TailItem& x, const TailItem& y) { return x.Begin < y.Begin; });
    std::uint64_t covered = dataEnd;
    for (const TailItem& item : tail) {
        if (item.End > plan->KeptEnd) {
            return RefusedError("the symbol table or debug data overlaps the signature");
        }
        if (!AllZero(file, covered, item.Begin)) {
            break;
        }
        covered = std::max(covered, item.End);
    }
    if (!AllZero(file, covered, plan->KeptEnd)) {
        return RefusedError(
            "the file holds data after its last section (an installer's payload?), which rebinding would move");
    }
    return std::nullopt;
}

// The new directory's descriptors: each original one, split where its
// entries change DLL.
void PlanRuns(const ImageModel& model, RebindPlan* plan)
{
    for (const ImportedDll& d : model.Imports) {
        if (d.Thunks.empty()) {
            plan->Runs.push_back({&d, 0, 0, d.Dll});
        }
        for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
            const bool toTesmo = d.Thunks[i].Function >= 0 && IsNtdll(d.Dll);
            const std::string dll = toTesmo ? std::string(TesmoDll) : d.Dll;
            if (i == 0 || plan->Runs.back().Dll != dll) {
                plan->Runs.push_back({&d, i, 0, dll});
            }
            ++plan->Runs.back().Count;
        }
    }
}

// Unbinding writes every address-table slot the file holds back to its
// name-table entry: a slot in the headers would be written over them (the
// PE signature, the section table), one over another table or a name over
// those. Refused then, or empty.
Failure SlotsOverNothingElse(const ImageModel& model)
{
    const PeImage& image = model.Headers;
    const LoaderReads reads = FindLoaderReads(model, false);
    for (const ImportedDll& d : model.Imports) {
        for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
            std::uint32_t offset;
            if (!ElementOffset(image, d.Record.AddressTable, static_cast<std::uint32_t>(i), TableEntrySize, &offset)) {
                continue;
            }
            if (offset < image.Optional.SizeOfHeaders) {
                return RefusedError("the import address table of " + d.Dll +
                                    " lies in the headers, which unbinding the image would write over");
            }
            // Each slot on its own: a table may cross from one section to
            // the next.
            if (Overlaps(reads, offset, std::uint64_t{offset} + TableEntrySize, ~std::uint64_t{0})) {
                return RefusedError("the import address table of " + d.Dll +
                                    " lies over another table or a name, which unbinding the image would write "
                                    "over");
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> LeftAsItIs(const ImageModel& model)
{
    std::vector<std::string> lines;
    for (const ImportedDll& d : model.Imports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && !IsNtdll(d.Dll) && !IsTesmo(d.Dll)) {
                lines.push_back(std::string("left as it is: ") + t.Name + " imported from " + d.Dll);
            } else if (t.Function < 0 && t.ByOrdinal && IsNtdll(d.Dll)) {
                lines.push_back("left as it is: " + DescribeImport(d.Dll, t) +
                                ", which may be one of the four; ntdll's ordinals differ between builds, "
                                "so only a relink can tell");
            }
        }
    }
    // An export forwarded to an ordinal of ntdll.dll, said as an import by
    // ordinal is: which function it is depends on the build.
    for (const ExportedFunction& e : model.Exports.Functions) {
        if (e.Forwarded && e.To.ByOrdinal && IsNtdll(e.To.Dll)) {
            lines.push_back("left as it is: an export forwarded to " + e.Target +
                            ", which may be one of the four; ntdll's ordinals differ between builds, "
                            "so only a relink can tell");
        }
    }
    return lines;
}

Expected<RebindPlan> PlanRebind(const ImageModel& model, const RebindOptions& options)
{
    const PeImage& image = model.Headers;
    const ByteView& file = image.File;
    RebindPlan plan;
    if (Failure refused = FindWhatToDo(model, &plan)) {
        return *refused;
    }
    if (plan.ToRebind == 0 && plan.Forwarders.empty()) {
        plan.WhyNothing = WhyNothingToDo(model);
        return plan;
    }
    plan.Answer = RewriteAnswer::SomethingToDo;

    const DataDirectory security = DirectoryOf(image, Directory::Security);
    plan.RemoveSignature = security.Address != 0;
    if (plan.RemoveSignature && !options.StripSignature) {
        return RefusedError(
            "the image has an Authenticode signature, which a rewrite voids; --strip-signature removes it");
    }
    plan.KeptEnd = file.Size;
    if (plan.ToRebind == 0) {
        // Only forwarders: the file keeps its layout (and a signature its
        // place, but not its validity: it is removed as above).
        plan.OnlyForwarders = true;
        if (plan.RemoveSignature) {
            if (Failure notLast = SignatureIsLast(image, security)) {
                return *notLast;
            }
            plan.KeptEnd = security.Address;
        }
        return plan;
    }

    if (image.Coff.NumberOfSections >= MaxSections) {
        return RefusedError("the image has " + std::to_string(image.Coff.NumberOfSections) +
                            " sections, the most the loaders map: one more would not load");
    }
    if (Failure refused = PlanTail(model, security, &plan)) {
        return *refused;
    }
    plan.DropBinding = model.Bound;
    if (plan.DropBinding) {
        if (Failure refused = SlotsOverNothingElse(model)) {
            return *refused;
        }
    }
    PlanRuns(model, &plan);
    return plan;
}

}  // namespace rebind
