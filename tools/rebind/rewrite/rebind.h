// SPDX-License-Identifier: MIT
// The rewrite of one image, on bytes in memory: it makes the image import
// the four keyed-event functions from tesmo.dll instead of ntdll.dll, in
// three steps (rebind_plan.h, rebind_layout.h, rebind_writer.h). It touches
// no file; the command line does that.
#pragma once

#include "rewrite/rebind_plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// Makes the image import the four from tesmo.dll where it imports them by
// name from ntdll.dll: a new import directory in a new last section, whose
// descriptors keep every address-table slot where it was. Deterministic: the
// same input gives the same bytes. *out holds them when Rewritten, and is
// untouched otherwise. Lines appended to *messages say what was done or why
// not (without the file's name), what was left as it was, and warn of
// run-time look-ups as the check does.
RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                          std::vector<std::string>* messages);

}  // namespace rebind
