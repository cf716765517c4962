// SPDX-License-Identifier: MIT
// What tesmo-rebind does to one image, on bytes in memory: the check, which
// reports where each of the four keyed-event functions comes from, and the
// rewrite, which makes an image import them from tesmo.dll instead of
// ntdll.dll. Neither touches a file; the command line does that.
#pragma once

#include "pe_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// Exit statuses of the tool, and results of the functions below.
enum Status : int {
    kStatusOk = 0,         // check: nothing takes the four from elsewhere; rewrite: done or nothing to do
    kStatusElsewhere = 1,  // check only: some of the four come from another DLL than tesmo.dll
    kStatusError = 2,      // not a readable 32-bit PE image, or a rewrite refused
};

// Reports, one line each (without the file's name), where each of the four
// functions comes from: imports by name or ordinal, delay-load imports, and
// exports forwarded to another DLL; and warns of each name held as a string
// that is not an import (a run-time look-up). kStatusError when the image
// cannot be read, with the reason as the one line.
Status CheckImage(const ByteView& file, std::vector<std::string>* lines);

struct RebindOptions {
    bool StripSignature = false;  // remove an Authenticode signature instead of refusing
};

enum class RebindOutcome {
    kRewritten,    // *out holds the rebound image
    kNothingToDo,  // the image imports none of the four from ntdll.dll; *out untouched
    kRefused,      // *out untouched
};

// Makes the image import the four from tesmo.dll where it imports them by
// name from ntdll.dll: a new import directory in a new last section, whose
// descriptors keep every address-table slot where it was. Deterministic: the
// same input gives the same bytes. *messages says what was done or why not
// (without the file's name), and what was left as it was.
RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                          std::vector<std::string>* messages);

}  // namespace rebind
