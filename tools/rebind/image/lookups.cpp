// SPDX-License-Identifier: MIT
#include "image/lookups.h"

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

}  // namespace rebind
