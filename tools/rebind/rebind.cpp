// SPDX-License-Identifier: MIT
#include "rebind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>

namespace rebind {

namespace {

constexpr std::uint32_t kPageSize = 0x1000;  // of x86: the least section alignment the loaders map by section
constexpr std::uint32_t kNewSectionCharacteristics = 0x40000040u;  // initialised data, readable
constexpr char kNewSectionName[sizeof SectionHeader::Name] = {'.', 't', 'e', 's', 'm', 'o', 0, 0};

// How one import is described: "tesmo.dll (by name)", "ntdll.dll (ordinal 5)".
std::string Describe(const std::string& dll, const Thunk& t)
{
    if (t.ByOrdinal) {
        return dll + " (by ordinal " + std::to_string(t.Ordinal) + ")";
    }
    return dll + " (by name)";
}

// Whether the image imports function by name, directly or delay-loaded.
bool ImportsByName(const ImageModel& a, int function)
{
    auto named = [function](const Thunk& t) { return t.Function == function; };
    return std::any_of(a.Imports.begin(), a.Imports.end(),
                       [&](const ImportedDll& d) { return std::any_of(d.Thunks.begin(), d.Thunks.end(), named); }) ||
           std::any_of(a.DelayImports.begin(), a.DelayImports.end(),
                       [&](const DelayLoadedDll& d) { return std::any_of(d.Thunks.begin(), d.Thunks.end(), named); });
}

// Names of the four held as whole strings in loaded sections that no table
// refers to: run-time look-ups. A DLL's own export names are not: a DLL
// that exports one of the four may keep its names elsewhere too (for
// tracing, say), and a look-up of its own exports is not what rebinding is
// about.
void FindLookups(const ImageModel& a, std::vector<std::string>* lines)
{
    bool skip[kFunctionCount] = {};
    for (int f = 0; f < kFunctionCount; ++f) {
        skip[f] = a.Exports.Names.count(kFunctions[f]) != 0;
    }
    for (const Section& s : a.Headers.Sections) {
        const std::uint8_t* bytes;
        if (s.Header.SizeOfRawData == 0 || (s.Header.Characteristics & kSectionDiscardable) ||
            !ReadBytes(a.Headers.File, s.Header.PointerToRawData, s.Header.SizeOfRawData, &bytes)) {
            continue;
        }
        const std::uint8_t* end = bytes + s.Header.SizeOfRawData;
        for (int f = 0; f < kFunctionCount; ++f) {
            if (skip[f]) {
                continue;
            }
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
                    const std::string held = std::string("warning: holds the name ") + kFunctions[f] +
                                             " as a string in " + s.Name;
                    lines->push_back(ImportsByName(a, f)
                                         ? held +
                                               " besides importing it: perhaps a look-up at run time too "
                                               "(GetProcAddress), which no rebinding redirects"
                                         : held +
                                               " without importing it: a look-up at run time (GetProcAddress), "
                                               "which no rebinding redirects");
                    reported = true;
                }
            }
        }
    }
}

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

using FunctionSet = std::array<bool, kFunctionCount>;

// "NtWaitForKeyedEvent", "NtOpenKeyedEvent and NtWaitForKeyedEvent", "the four".
std::string FunctionList(const FunctionSet& functions)
{
    std::vector<const char*> names;
    for (int f = 0; f < kFunctionCount; ++f) {
        if (functions[static_cast<std::size_t>(f)]) {
            names.push_back(kFunctions[f]);
        }
    }
    if (names.size() == kFunctionCount) {
        return "the four";
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    }
    return list;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : separator) + parts[i];
    }
    return text;
}

// Why an image that takes none of the four from ntdll.dll by name has
// nothing to rewrite: each case that applies, or that it imports none.
std::string WhyNothingToDo(const ImageModel& model)
{
    FunctionSet fromTesmo = {}, forwardedToTesmo = {};
    std::map<std::string, FunctionSet> elsewhere;  // by DLL, as the image names it
    std::vector<std::string> ordinals;
    auto note = [&](const std::string& dll, const Thunk& t) {
        const int f = t.Function >= 0 ? t.Function : IsTesmo(dll) ? TesmoOrdinalFunction(t) : -1;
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
                          Joined(ordinals, ", ") + ")");
    }
    for (const auto& [dll, functions] : elsewhere) {
        reasons.push_back("takes " + FunctionList(functions) + " from " + dll + ", not from ntdll.dll");
    }
    return reasons.empty() ? "imports none of the four" : Joined(reasons, "; ");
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

}  // namespace

Status CheckImage(const ByteView& file, std::vector<std::string>* lines)
{
    ImageModel model;
    std::string error;
    if (!ReadImage(file, &model, &error)) {
        lines->push_back(error);
        return kStatusError;
    }
    return CheckModel(model, lines);
}

Status CheckModel(const ImageModel& a, std::vector<std::string>* lines)
{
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

void PlanRebind(const ImageModel& model, const RebindOptions& options, RebindPlan* plan)
{
    const PeImage& image = model.Headers;
    const ByteView& file = image.File;
    std::vector<std::string>& messages = plan->Messages;
    auto refuse = [&](const std::string& why) {
        messages.push_back(why);
        plan->Outcome = RebindOutcome::kRefused;
    };

    // What there is to do, and what is left alone.
    for (const ImportedDll& d : model.Imports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && IsNtdll(d.Dll)) {
                ++plan->ToRebind;
            } else if (t.Function >= 0 && !IsTesmo(d.Dll)) {
                messages.push_back(std::string("left as it is: ") + t.Name + " imported from " + d.Dll);
            } else if (t.ByOrdinal && IsNtdll(d.Dll)) {
                messages.push_back("left as it is: " + Describe(d.Dll, t) +
                                   ", which may be one of the four; ntdll's ordinals differ between builds, so "
                                   "only a relink can tell");
            }
        }
    }
    for (const DelayLoadedDll& d : model.DelayImports) {
        for (const Thunk& t : d.Thunks) {
            if (t.Function >= 0 && !IsTesmo(d.Dll)) {
                return refuse(std::string("refused: ") + t.Name + " is delay-loaded from " + d.Dll +
                              ", which this tool does not rewrite (the delay-load code refers to its "
                              "descriptor): relink with tesmo's import library");
            }
        }
    }
    for (const Forwarder& f : model.Forwarders) {
        if (IsNtdll(f.Dll)) {
            plan->Forwarders.push_back(&f);
        }
    }
    if (plan->ToRebind == 0 && plan->Forwarders.empty()) {
        messages.push_back("nothing to do: " + WhyNothingToDo(model));
        plan->Outcome = RebindOutcome::kNothingToDo;
        return;
    }

    const DataDirectory security = DirectoryOf(image, kSecurityDirectory);
    plan->RemoveSignature = security.Address != 0;
    if (plan->RemoveSignature && !options.StripSignature) {
        return refuse(
            "refused: the image has an Authenticode signature, which a rewrite voids; "
            "--strip-signature removes it");
    }
    plan->KeptEnd = file.Size;
    if (plan->ToRebind == 0) {
        // Only forwarders: the file keeps its layout (and a signature its
        // place, but not its validity: it is removed as above).
        plan->OnlyForwarders = true;
        if (plan->RemoveSignature) {
            if (static_cast<std::uint64_t>(security.Address) + security.Size > file.Size) {
                return refuse(Truncated("the signature", security.Address, security.Size, file.Size));
            }
            if (static_cast<std::uint64_t>(security.Address) + security.Size != file.Size) {
                return refuse("refused: the signature is not the last thing in the file");
            }
            plan->KeptEnd = security.Address;
        }
        plan->Outcome = RebindOutcome::kRewritten;
        return;
    }

    if (image.Coff.NumberOfSections >= kMaxSections) {
        return refuse("refused: the image has " + std::to_string(image.Coff.NumberOfSections) +
                      " sections, the most the loaders map: one more would not load");
    }

    // What follows the sections: a COFF symbol table with its string table,
    // debug data, a signature; anything else is refused.
    const std::uint64_t dataEnd = image.SectionDataEnd;
    std::vector<TailItem> tail;
    if (model.Symbols.Present) {
        if (!model.Symbols.Problem.empty()) {
            return refuse(model.Symbols.Problem);
        }
        if (model.Symbols.Begin < dataEnd) {
            return refuse("refused: the COFF symbol table lies among the sections");
        }
        tail.push_back({model.Symbols.Begin, model.Symbols.End});
    }
    // Debug data after the sections (in none of them) is kept with the tail.
    if (!model.Debug.Problem.empty()) {
        return refuse(model.Debug.Problem);
    }
    for (const DebugEntry& e : model.Debug.Entries) {
        const std::uint32_t pointer = e.Entry.PointerToRawData;
        if (pointer != 0 && pointer >= dataEnd) {
            tail.push_back({pointer, static_cast<std::uint64_t>(pointer) + e.Entry.SizeOfData});
        }
    }
    if (plan->RemoveSignature) {
        const std::uint64_t end = static_cast<std::uint64_t>(security.Address) + security.Size;
        if (end > file.Size) {
            return refuse(Truncated("the signature", security.Address, security.Size, file.Size));
        }
        if (security.Address < dataEnd || !AllZero(file, end, file.Size)) {
            return refuse("refused: the signature is not the last thing in the file");
        }
        plan->KeptEnd = security.Address;
    }
    std::sort(tail.begin(), tail.end(), [](const TailItem& x, const TailItem& y) { return x.Begin < y.Begin; });
    std::uint64_t covered = dataEnd;
    for (const TailItem& item : tail) {
        if (item.End > plan->KeptEnd) {
            return refuse("refused: the symbol table or debug data overlaps the signature");
        }
        if (!AllZero(file, covered, item.Begin)) {
            break;
        }
        covered = std::max(covered, item.End);
    }
    if (!AllZero(file, covered, plan->KeptEnd)) {
        return refuse(
            "refused: the file holds data after its last section (an installer's payload?), "
            "which rebinding would move");
    }

    // The new directory's descriptors.
    plan->DropBinding = model.Bound;
    for (const ImportedDll& d : model.Imports) {
        if (d.Thunks.empty()) {
            plan->Runs.push_back({&d, 0, 0, d.Dll});
        }
        for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
            const bool toTesmo = d.Thunks[i].Function >= 0 && IsNtdll(d.Dll);
            const std::string dll = toTesmo ? std::string(kTesmoDll) : d.Dll;
            if (i == 0 || plan->Runs.back().Dll != dll) {
                plan->Runs.push_back({&d, i, 0, dll});
            }
            ++plan->Runs.back().Count;
        }
    }
    plan->Outcome = RebindOutcome::kRewritten;
}

std::uint32_t RebindLayout::Moved(std::uint64_t offset) const
{
    if (offset < SizeOfHeaders) {
        return static_cast<std::uint32_t>(offset);
    }
    if (offset < DataEnd) {
        return static_cast<std::uint32_t>(offset + Delta);
    }
    return static_cast<std::uint32_t>(offset - DataEnd + TailStart);
}

bool LayoutRebind(const ImageModel& model, const RebindPlan& plan, RebindLayout* layout, std::string* refusal)
{
    const PeImage& image = model.Headers;
    RebindLayout& l = *layout;
    l = RebindLayout();
    l.SizeOfHeaders = image.Optional.SizeOfHeaders;
    if (plan.OnlyForwarders) {
        // Every byte stays where it is.
        l.DataEnd = l.TailStart = image.File.Size;
        l.OutSize = plan.KeptEnd;
        return true;
    }
    l.DataEnd = image.SectionDataEnd;

    // Room for one more section header: in the headers' slack, or in one
    // more file-alignment unit of headers. Bound-import data in the slack is
    // dropped anyway.
    const DataDirectory bound = DirectoryOf(image, kBoundImportDirectory);
    l.TableEnd = static_cast<std::uint64_t>(image.SectionTableOffset) +
                 sizeof(SectionHeader) * image.Coff.NumberOfSections;
    const std::uint64_t newTableEnd = l.TableEnd + sizeof(SectionHeader);
    std::uint32_t firstAddress = 0xFFFFFFFFu;
    for (const Section& s : image.Sections) {
        firstAddress = std::min(firstAddress, s.Header.VirtualAddress);
    }
    l.Grow = newTableEnd > image.Optional.SizeOfHeaders;
    l.Delta = l.Grow ? image.Optional.FileAlignment : 0;
    l.NewSizeOfHeaders = static_cast<std::uint64_t>(image.Optional.SizeOfHeaders) + l.Delta;
    if (l.NewSizeOfHeaders > firstAddress) {
        *refusal =
            "refused: no room for one more section header: the headers would reach the first "
            "section's address";
        return false;
    }
    const std::uint64_t slackEnd = std::min<std::uint64_t>(newTableEnd, image.Optional.SizeOfHeaders);
    for (std::uint64_t i = l.TableEnd; i < slackEnd; ++i) {
        const bool inBound = bound.Address != 0 && i >= bound.Address && i - bound.Address < bound.Size;
        const std::uint8_t* b;
        if (!inBound && (!ReadBytes(image.File, i, 1, &b) || *b != 0)) {
            *refusal = "refused: the headers hold data right after the section table";
            return false;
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
    l.SectionRva = static_cast<std::uint32_t>(addressEnd);
    NewImports imports = BuildImports(plan.Runs, l.SectionRva, plan.DropBinding);
    // Below a page of section alignment the loaders map the file as it is,
    // each section's data at the file offset equal to its address: the new
    // section's data too, and the headers cannot grow.
    const bool flat = sectionAlignment < kPageSize;
    if (flat && (l.Grow || l.SectionRva < l.DataEnd)) {
        *refusal =
            "refused: the sections sit at file offsets equal to their addresses (a section alignment below a "
            "page), and one more section header or section would not fit that layout";
        return false;
    }
    l.SectionRaw = flat ? l.SectionRva : AlignUp(l.DataEnd + l.Delta, image.Optional.FileAlignment);
    l.SectionRawSize = AlignUp(imports.Bytes.size(), image.Optional.FileAlignment);
    l.TailStart = l.SectionRaw + l.SectionRawSize;
    l.OutSize = l.TailStart + (plan.KeptEnd - l.DataEnd);
    l.NewSizeOfImage = std::max(AlignUp(image.Optional.SizeOfImage, sectionAlignment),
                                AlignUp(l.SectionRva + imports.Bytes.size(), sectionAlignment));
    if (l.OutSize > 0xFFFFFFFFull || l.NewSizeOfImage > 0x80000000ull) {
        *refusal = "refused: the rebound image would be too large";
        return false;
    }
    l.Section = std::move(imports.Bytes);
    l.DirectorySize = imports.DirectorySize;
    return true;
}

bool WriteRebound(const ImageModel& model, const RebindPlan& plan, const RebindLayout& l,
                  std::vector<std::uint8_t>* out, std::string* error)
{
    const PeImage& image = model.Headers;
    const ByteView& file = image.File;
    std::vector<std::uint8_t>& o = *out;
    const auto checksumOffset = static_cast<std::uint32_t>(image.OptionalOffset + offsetof(OptionalHeader32, CheckSum));
    // A forwarder "ntdll.Name" becomes "tesmo.Name": the same length, in place.
    auto patchForwarders = [&]() {
        for (const Forwarder* f : plan.Forwarders) {
            const std::string replacement = f->Dll.size() == 5 ? "tesmo" : "tesmo.dll";
            WriteBytes(o, l.Moved(f->DllOffset), reinterpret_cast<const std::uint8_t*>(replacement.data()),
                       replacement.size());
        }
    };
    if (plan.OnlyForwarders) {
        o.assign(file.Data, file.Data + file.Size);
        patchForwarders();
        if (plan.RemoveSignature) {
            o.resize(static_cast<std::size_t>(plan.KeptEnd));
            WriteRecord(o, DirectoryOffset(image, kSecurityDirectory), DataDirectory{});
        }
        WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));
        return true;
    }

    o.assign(static_cast<std::size_t>(l.OutSize), 0);
    // The headers, the sections' data and what follows it, each read
    // through the accessor (the reader and the plan saw that the file holds
    // them).
    auto copy = [&](std::uint64_t from, std::uint64_t length, std::uint64_t to) {
        const std::uint8_t* bytes;
        if (!ReadBytes(file, from, length, &bytes)) {
            return false;
        }
        WriteBytes(o, to, bytes, static_cast<std::size_t>(length));
        return true;
    };
    if (!copy(0, l.SizeOfHeaders, 0) ||
        !copy(l.SizeOfHeaders, l.DataEnd - l.SizeOfHeaders, l.SizeOfHeaders + l.Delta) ||
        !copy(l.DataEnd, plan.KeptEnd - l.DataEnd, l.TailStart)) {
        o.clear();
        *error = "truncated: the file is shorter than its headers say";
        return false;
    }
    WriteBytes(o, l.SectionRaw, l.Section.data(), l.Section.size());

    // The headers: what must change, field by field, and nothing else.
    const std::uint32_t coff = image.FileHeaderOffset;
    const std::uint32_t opt = image.OptionalOffset;
    const DataDirectory bound = DirectoryOf(image, kBoundImportDirectory);
    if (plan.DropBinding && bound.Address != 0) {
        if (static_cast<std::uint64_t>(bound.Address) + bound.Size <= image.Optional.SizeOfHeaders) {
            const std::vector<std::uint8_t> zeros(bound.Size, 0);
            WriteBytes(o, bound.Address, zeros.data(), zeros.size());
        }
        WriteRecord(o, DirectoryOffset(image, kBoundImportDirectory), DataDirectory{});
    }
    if (plan.RemoveSignature) {
        WriteRecord(o, DirectoryOffset(image, kSecurityDirectory), DataDirectory{});
    }
    WriteRecord(o, DirectoryOffset(image, kImportDirectory), DataDirectory{l.SectionRva, l.DirectorySize});
    WriteRecord(o, coff + offsetof(FileHeader, NumberOfSections),
                static_cast<std::uint16_t>(image.Coff.NumberOfSections + 1));
    WriteRecord(o, opt + offsetof(OptionalHeader32, SizeOfImage), static_cast<std::uint32_t>(l.NewSizeOfImage));
    WriteRecord(o, opt + offsetof(OptionalHeader32, SizeOfHeaders), static_cast<std::uint32_t>(l.NewSizeOfHeaders));
    if (model.Symbols.Present) {
        WriteRecord(o, coff + offsetof(FileHeader, PointerToSymbolTable), l.Moved(model.Symbols.Begin));
    }
    for (const Section& s : image.Sections) {
        const std::pair<std::size_t, std::uint32_t> pointers[] = {
            {offsetof(SectionHeader, PointerToRawData), s.Header.PointerToRawData},
            {offsetof(SectionHeader, PointerToRelocations), s.Header.PointerToRelocations},
            {offsetof(SectionHeader, PointerToLinenumbers), s.Header.PointerToLinenumbers}};
        for (const auto& [field, pointer] : pointers) {
            if (pointer != 0) {
                WriteRecord(o, s.HeaderOffset + field, l.Moved(pointer));
            }
        }
    }
    SectionHeader header = {};
    std::memcpy(header.Name, kNewSectionName, sizeof header.Name);
    header.VirtualSize = static_cast<std::uint32_t>(l.Section.size());
    header.VirtualAddress = l.SectionRva;
    header.SizeOfRawData = static_cast<std::uint32_t>(l.SectionRawSize);
    header.PointerToRawData = static_cast<std::uint32_t>(l.SectionRaw);
    header.Characteristics = kNewSectionCharacteristics;
    WriteRecord(o, l.TableEnd, header);
    for (const DebugEntry& e : model.Debug.Entries) {
        const std::uint32_t pointer = e.Entry.PointerToRawData;
        if (pointer != 0) {
            WriteRecord(o, l.Moved(e.Offset + offsetof(DebugDirectoryEntry, PointerToRawData)), l.Moved(pointer));
        }
    }
    // Unbinding: the address tables get back the entries of their name
    // tables, as an unbound image holds them (and as the loader reads them
    // where it finds no name table).
    if (plan.DropBinding) {
        for (const ImportedDll& d : model.Imports) {
            for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
                std::uint32_t offset;
                if (ElementOffset(image, d.Record.AddressTable, static_cast<std::uint32_t>(i), kTableEntrySize,
                                  &offset)) {
                    WriteRecord(o, l.Moved(offset), d.Thunks[i].Value);
                }
            }
        }
    }
    patchForwarders();
    WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));
    return true;
}

RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                          std::vector<std::string>* messages)
{
    ImageModel model;
    std::string error;
    if (!ReadImage(file, &model, &error)) {
        messages->push_back(error);
        return RebindOutcome::kRefused;
    }
    RebindPlan plan;
    PlanRebind(model, options, &plan);
    messages->insert(messages->end(), plan.Messages.begin(), plan.Messages.end());
    // What no rewrite redirects, whatever the outcome.
    FindLookups(model, messages);
    if (plan.Outcome != RebindOutcome::kRewritten) {
        return plan.Outcome;
    }
    RebindLayout layout;
    if (!LayoutRebind(model, plan, &layout, &error) || !WriteRebound(model, plan, layout, out, &error)) {
        messages->push_back(error);
        return RebindOutcome::kRefused;
    }
    const std::size_t forwarders = plan.Forwarders.size();
    const std::string forwardersDone = std::to_string(forwarders) + " export forwarder" + (forwarders == 1 ? "" : "s") +
                                       " now to tesmo";
    if (plan.OnlyForwarders) {
        messages->push_back("rebound: " + forwardersDone + (plan.RemoveSignature ? "; the signature removed" : ""));
        return RebindOutcome::kRewritten;
    }
    std::string done = "rebound: " + std::to_string(plan.ToRebind) + " import" + (plan.ToRebind == 1 ? "" : "s") +
                       " now from tesmo.dll";
    if (forwarders != 0) {
        done += ", " + forwardersDone;
    }
    if (plan.DropBinding) {
        done += "; the binding dropped";
    }
    if (layout.Grow) {
        done += "; the headers grown by " + std::to_string(layout.Delta) + " bytes";
    }
    if (plan.RemoveSignature) {
        done += "; the signature removed";
    }
    messages->push_back(done);
    return RebindOutcome::kRewritten;
}

}  // namespace rebind
