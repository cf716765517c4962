// SPDX-License-Identifier: MIT
// The rewrite on any bytes, held to what its users rely on, not only to
// not crashing. With or without --strip-signature, a rewrite that gives an
// output gives one that
// - the tool reads again;
// - has nothing left to do: none of the four by name from ntdll.dll, no
//   forwarder to it, and a second rewrite finds nothing to do;
// - keeps every import-address-table slot where it was, each naming what
//   it named (the four from ntdll.dll now from tesmo.dll), its delay-loads
//   as they were, and, unless it drops a binding or keeps its exports in
//   its headers, its exports (a forwarder of the four to ntdll.dll now to
//   tesmo);
// - --restore accepts: it takes a backup for the original when rebinding
//   it (with --strip-signature) gives the file byte for byte, so that
//   rewrite must succeed and give these bytes.
// And what the rewrite would do, as --check asks it, is what it does.
#include "check/check.h"
#include "fuzz_support.h"
#include "image_mutator.h"
#include "rewrite/rebind.h"

#include <algorithm>
#include <tuple>

namespace {

void Expect(bool ok, const std::string& what)
{
    if (!ok) {
        fuzz::Fail("rewrite", what);
    }
}

// One slot of an import address table: its address, and what the loader
// fills it with (the DLL as the loader compares it, by ordinal or by name).
using Slot = std::tuple<std::uint64_t, std::string, bool, std::uint16_t, std::string>;

std::vector<Slot> Slots(const rebind::ImageModel& m, bool asRebound)
{
    std::vector<Slot> slots;
    for (const rebind::ImportedDll& d : m.Imports) {
        for (std::size_t j = 0; j < d.Thunks.size(); ++j) {
            const rebind::Thunk& t = d.Thunks[j];
            const bool moved = asRebound && t.Function >= 0 && rebind::IsNtdll(d.Dll);
            slots.emplace_back(d.Record.AddressTable + rebind::TableEntrySize * static_cast<std::uint64_t>(j),
                               rebind::ModuleKey(moved ? std::string(rebind::TesmoDll) : d.Dll), t.ByOrdinal,
                               t.ByOrdinal ? t.Ordinal : 0, t.ByOrdinal ? std::string() : t.Name);
        }
    }
    std::sort(slots.begin(), slots.end());
    return slots;
}

std::vector<std::string> DelayLoads(const rebind::ImageModel& m)
{
    std::vector<std::string> loads;
    for (const rebind::DelayLoadedDll& d : m.DelayImports) {
        loads.push_back(d.Dll);
        for (const rebind::Thunk& t : d.Thunks) {
            loads.push_back(t.ByOrdinal ? "#" + std::to_string(t.Ordinal) : t.Name);
        }
    }
    return loads;
}

// The exports as the loader resolves against them, a forwarder of the four
// to ntdll.dll as the rewrite leaves it (to tesmo) when asRebound.
std::vector<std::string> Exports(const rebind::ImageModel& m, bool asRebound)
{
    std::vector<std::string> exports;
    for (const rebind::ExportedFunction& f : m.Exports.Functions) {
        std::string target = f.Target;
        const std::size_t dot = target.rfind('.');
        if (asRebound && f.Forwarded && dot != std::string::npos && rebind::IsNtdll(target.substr(0, dot)) &&
            rebind::FunctionIndex(target.substr(dot + 1)) >= 0) {
            target = (dot == 5 ? "tesmo" : "tesmo.dll") + target.substr(dot);
        }
        exports.push_back(std::to_string(f.Rva) + (f.Forwarded ? " -> " + target : std::string()));
    }
    for (const auto& [name, index] : m.Exports.Names) {
        exports.push_back(name + " = " + std::to_string(index));
    }
    return exports;
}

// Whether the export directory, one of its tables or a name the tables
// refer to lies in the headers, which a rewrite changes.
bool ExportsInHeaders(const rebind::ImageModel& m)
{
    const std::uint32_t headers = m.Headers.Optional.SizeOfHeaders;
    const rebind::DataDirectory dir = rebind::DirectoryOf(m.Headers, rebind::Directory::Export);
    rebind::ExportDirectory exports;
    if (dir.Address < headers || !rebind::ReadRecordAtRva(m.Headers, dir.Address, &exports)) {
        return true;
    }
    return exports.AddressOfFunctions < headers || exports.AddressOfNames < headers ||
           exports.AddressOfNameOrdinals < headers || (!m.NameOffsets.empty() && *m.NameOffsets.begin() < headers);
}

bool TakesFromNtdll(const rebind::ImageModel& m)
{
    for (const rebind::ImportedDll& d : m.Imports) {
        for (const rebind::Thunk& t : d.Thunks) {
            if (t.Function >= 0 && rebind::IsNtdll(d.Dll)) {
                return true;
            }
        }
    }
    return std::any_of(m.Forwarders.begin(), m.Forwarders.end(),
                       [](const rebind::Forwarder& f) { return rebind::IsNtdll(f.Dll); });
}

void CheckOutput(const rebind::ImageModel& input, const std::vector<std::uint8_t>& out, bool strip)
{
    const rebind::ByteView view{out.data(), out.size()};
    rebind::ImageModel output;
    std::string error;
    Expect(fuzz::ReadModel(view, &output, &error), "the output does not read: " + error);
    Expect(!TakesFromNtdll(output), "the output still takes one of the four from ntdll.dll");
    std::vector<std::string> lines;
    Expect(rebind::CheckModel(output, &lines) != rebind::StatusError, "the output fails the check");
    rebind::RebindOptions options;
    options.StripSignature = strip;
    const rebind::RebindResult again = rebind::RebindImage(view, options);
    Expect(again.Outcome == rebind::RebindOutcome::NothingToDo,
           "the output has more to do: " + (again.Messages.empty() ? std::string() : again.Messages.back()));
    Expect(Slots(output, false) == Slots(input, true), "an address-table slot moved or names another import");
    Expect(DelayLoads(output) == DelayLoads(input), "the delay-loads changed");
    // Unbinding writes the address tables back, which a damaged image may
    // lay over its exports (what the loader writes there at each load); and
    // the headers change.
    Expect(input.Bound || ExportsInHeaders(input) || Exports(output, false) == Exports(input, true),
           "an export changed, or a forwarder went elsewhere");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const rebind::ByteView view = fuzz::View(data, size);
    rebind::ImageModel input;
    std::string error;
    const bool readable = fuzz::ReadModel(view, &input, &error);
    // What --restore rebinds a backup with.
    rebind::RebindOptions restoreOptions;
    restoreOptions.StripSignature = true;
    const rebind::RebindResult restored = rebind::RebindImage(view, restoreOptions);
    for (const bool strip : {false, true}) {
        rebind::RebindOptions options;
        options.StripSignature = strip;
        const rebind::RebindResult result = rebind::RebindImage(view, options);
        Expect(!result.Messages.empty(), "the rewrite said nothing");
        Expect(readable || result.Outcome == rebind::RebindOutcome::Refused, "an image the reader refuses, rewritten");
        Expect((result.Outcome == rebind::RebindOutcome::Refused) == result.Refusal.has_value(),
               "a refusal without its error, or an error without a refusal");
        if (readable) {
            // What --check asks before it names a module to rewrite.
            const rebind::Expected<rebind::RewriteAnswer> answer = rebind::WhatRewriteWouldDo(input, options);
            const rebind::RebindOutcome said = !answer ? rebind::RebindOutcome::Refused
                                               : *answer == rebind::RewriteAnswer::SomethingToDo
                                                   ? rebind::RebindOutcome::Rewritten
                                                   : rebind::RebindOutcome::NothingToDo;
            Expect(said == result.Outcome, "what the rewrite would do is not what it does");
        }
        if (result.Outcome != rebind::RebindOutcome::Rewritten) {
            Expect(result.Bytes.empty(), "an output written for a rewrite that did not happen");
            continue;
        }
        CheckOutput(input, result.Bytes, strip);
        Expect(restored.Outcome == rebind::RebindOutcome::Rewritten && restored.Bytes == result.Bytes,
               "--restore would not take the input for the output's original");
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    return fuzz::MutateImage(data, size, maxSize, seed);
}
