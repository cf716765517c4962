// SPDX-License-Identifier: MIT
// The rewrite's second step: how large each new part of the image is, where
// it goes, and what moves to make room for it. It writes nothing: the writer
// (rebind_writer.h) writes every byte of the output where this says.
#pragma once

#include "rewrite/rebind_plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// Where each part of the new section's content goes, as offsets from its
// start: the descriptors, then the name tables, then the DLL names, then the
// hint/name entries, each name padded to an even size.
struct ImportsLayout {
    std::uint32_t DirectorySize = 0;       // the descriptors, the zero one included
    std::vector<std::uint32_t> Tables;     // of each run's name table, in the plan's order
    std::vector<std::string> Dlls;         // each DLL a run names, once, in the order first named
    std::vector<std::uint32_t> DllNames;   // of each of Dlls
    std::vector<std::size_t> DllOfRun;     // the index in Dlls of each run's DLL
    std::vector<std::uint32_t> HintNames;  // of each entry by name, in the runs' order
    std::uint32_t Size = 0;                // of the content
};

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
    ImportsLayout Imports;            // the new section's content; its import directory at its start
    std::uint32_t SizeOfHeaders = 0;  // of the input
    // Where an input file offset lands in the output: the headers stay, the
    // sections' data moves by Delta, and what follows it to TailStart.
    std::uint32_t Moved(std::uint64_t offset) const;
};

// Sizes and places the new parts of plan, which must have SomethingToDo and
// have been made of model. The error (Refused) when they do not fit: no room
// for one more section header, data in the headers' slack, a section
// alignment below a page that one more section would break, an image grown
// too large. Reads the model's bytes, which must still be there.
[[nodiscard]] Expected<RebindLayout> LayoutRebind(const ImageModel& model, const RebindPlan& plan);

}  // namespace rebind
