// SPDX-License-Identifier: MIT
// The rewrite's second step: where each new part of the image goes, and
// what moves to make room for it.
#pragma once

#include "rewrite/rebind_plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// Where each part of the rewritten image goes. Offsets are of the file, the
// input's or the output's as named; addresses are relative to the image base.
struct RebindLayout {
    std::uint64_t DataEnd = 0;   // of the sections' data in the input
    std::uint64_t TableEnd = 0;  // of the input's section table: the new header goes there
    bool Grow = false;           // the headers grow by Delta
    std::uint32_t Delta = 0;
    std::uint64_t NewSizeOfHeaders = 0;
    std::uint32_t SectionRva = 0;  // of the new section
    std::uint64_t SectionRaw = 0;  // its file offset
    std::uint64_t SectionRawSize = 0;
    std::uint64_t TailStart = 0;  // where what followed the sections goes
    std::uint64_t OutSize = 0;
    std::uint64_t NewSizeOfImage = 0;
    std::vector<std::uint8_t> Section;  // the new section's content
    std::uint32_t DirectorySize = 0;    // of the new import directory at its start
    std::uint32_t SizeOfHeaders = 0;    // of the input
    // Where an input file offset lands in the output: the headers stay, the
    // sections' data moves by Delta, and what follows it to TailStart.
    std::uint32_t Moved(std::uint64_t offset) const;
};

// Places the new parts of plan, which must have the outcome Rewritten and
// have been made of model, and builds the new section's content. False with
// *refusal ("refused: ...") when they do not fit; *layout is then not to be
// used.
[[nodiscard]] bool LayoutRebind(const ImageModel& model, const RebindPlan& plan, RebindLayout* layout,
                                std::string* refusal);

}  // namespace rebind
