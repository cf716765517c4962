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

// What a rewrite of an image, read already, would come to, short of writing
// it: the plan's and the layout's decision, the one the rewrite takes.
// NothingToDo or SomethingToDo, or the error that refuses it (PlanRebind's,
// LayoutRebind's: a signature without options.StripSignature, the four
// delay-loaded, no room for a section, ...). Reads the model's bytes, which
// must still be there.
[[nodiscard]] Expected<RewriteAnswer> WhatRewriteWouldDo(const ImageModel& model, const RebindOptions& options);

// What a rewrite comes to.
enum class RebindOutcome {
    Rewritten,    // there is a rewrite: the image imports one of the four by name from ntdll.dll, or forwards it there
    NothingToDo,  // none of the four imported by name from ntdll.dll, nor forwarded to it
    Refused,      // the image cannot be read, or not be rewritten (without an option): Refusal says why
};

struct RebindResult {
    RebindOutcome Outcome = RebindOutcome::Refused;
    std::vector<std::uint8_t> Bytes;    // the rebound image, when Rewritten
    std::vector<std::string> Messages;  // what was done or why not, in the order to say them
    Failure Refusal;                    // when Refused: why (ReadImage's, the plan's or the layout's error)
};

// Makes the image import the four from tesmo.dll where it imports them by
// name from ntdll.dll: a new import directory in a new last section, whose
// descriptors keep every address-table slot where it was. Deterministic: the
// same input gives the same bytes. The messages say (without the file's
// name) what was left as it was, then what was done or why not (the
// refusal's text among them), and warn of run-time look-ups as the check
// does.
RebindResult RebindImage(const ByteView& file, const RebindOptions& options);

}  // namespace rebind
