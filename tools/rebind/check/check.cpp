// SPDX-License-Identifier: MIT
#include "check/check.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

namespace rebind {

namespace {

// Whether the image imports function by name, directly or delay-loaded.
bool ImportsByName(const ImageModel& a, int function)
{
    auto named = [function](const Thunk& t) { return t.Function == function; };
    return std::any_of(a.Imports.begin(), a.Imports.end(),
                       [&](const ImportedDll& d) { return std::any_of(d.Thunks.begin(), d.Thunks.end(), named); }) ||
           std::any_of(a.DelayImports.begin(), a.DelayImports.end(),
                       [&](const DelayLoadedDll& d) { return std::any_of(d.Thunks.begin(), d.Thunks.end(), named); });
}

}  // namespace

// Names of the four held as whole strings in loaded sections that no table
// refers to: run-time look-ups. A DLL's own export names are not: a DLL
// that exports one of the four may keep its names elsewhere too (for
// tracing, say), and a look-up of its own exports is not what rebinding is
// about.
void FindLookups(const ImageModel& a, std::vector<std::string>* lines)
{
    bool skip[KeyedFunctionCount] = {};
    for (int f = 0; f < KeyedFunctionCount; ++f) {
        skip[f] = a.Exports.Names.count(KeyedFunctions[f]) != 0;
    }
    for (const Section& s : a.Headers.Sections) {
        const std::uint8_t* bytes;
        if (s.Header.SizeOfRawData == 0 || (s.Header.Characteristics & SectionDiscardable) ||
            !ReadBytes(a.Headers.File, s.Header.PointerToRawData, s.Header.SizeOfRawData, &bytes)) {
            continue;
        }
        const std::uint8_t* end = bytes + s.Header.SizeOfRawData;
        for (int f = 0; f < KeyedFunctionCount; ++f) {
            if (skip[f]) {
                continue;
            }
            const std::size_t length = std::strlen(KeyedFunctions[f]);
            const auto* name = reinterpret_cast<const std::uint8_t*>(KeyedFunctions[f]);
            const std::boyer_moore_horspool_searcher<const std::uint8_t*> searcher(name, name + length);
            bool reported = false;
            for (const std::uint8_t* at = std::search(bytes, end, searcher); at != end && !reported;
                 at = std::search(at + 1, end, searcher)) {
                const bool whole = (at == bytes || !(std::isalnum(at[-1]) || at[-1] == '_' || at[-1] == '@')) &&
                                   at + length < end && at[length] == 0;
                const auto offset = s.Header.PointerToRawData + static_cast<std::uint32_t>(at - bytes);
                if (whole && a.NameOffsets.count(offset) == 0) {
                    const std::string held = std::string("warning: holds the name ") + KeyedFunctions[f] +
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

Status CheckImage(const ByteView& file, std::vector<std::string>* lines)
{
    ImageModel model;
    std::string error;
    if (!ReadImage(file, &model, &error)) {
        lines->push_back(error);
        return StatusError;
    }
    return CheckModel(model, lines);
}

Status CheckModel(const ImageModel& a, std::vector<std::string>* lines)
{
    bool elsewhere = false;
    std::vector<std::string> sources[KeyedFunctionCount];
    std::vector<std::string> unknown;
    auto note = [&](int f, const std::string& dll, const std::string& text) {
        sources[f].push_back(text);
        if (!IsTesmo(dll)) {
            elsewhere = true;
        }
    };
    auto noteThunks = [&](const std::string& dll, const std::vector<Thunk>& thunks, const std::string& delayed) {
        for (const Thunk& t : thunks) {
            const int f = ImportedFunction(dll, t);
            if (f >= 0) {
                note(f, dll, DescribeImport(dll, t) + delayed);
            } else if (t.ByOrdinal && IsNtdll(dll)) {
                unknown.push_back(DescribeImport(dll, t) + delayed +
                                  ": may be one of the four; ntdll's ordinals differ between builds");
                elsewhere = true;
            }
        }
    };
    for (const ImportedDll& d : a.Imports) {
        noteThunks(d.Dll, d.Thunks, "");
    }
    for (const DelayLoadedDll& d : a.DelayImports) {
        noteThunks(d.Dll, d.Thunks, ", delay-loaded");
    }
    for (const Forwarder& f : a.Forwarders) {
        note(f.Function, f.Dll, "an export forwarded to " + f.Target);
    }
    for (const ExportedFunction& e : a.Exports.Functions) {
        if (e.Forwarded && e.To.ByOrdinal && IsNtdll(e.To.Dll)) {
            unknown.push_back("an export forwarded to " + e.Target +
                              ": may be one of the four; ntdll's ordinals differ between builds");
            elsewhere = true;
        }
    }
    for (int f = 0; f < KeyedFunctionCount; ++f) {
        std::string line = std::string(KeyedFunctions[f]) + ": ";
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
    return elsewhere ? StatusElsewhere : StatusOk;
}

}  // namespace rebind
