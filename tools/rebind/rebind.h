// SPDX-License-Identifier: MIT
// What tesmo-rebind does to one image, on bytes in memory: the check, which
// reports where each of the four keyed-event functions comes from, and the
// rewrite, which makes an image import them from tesmo.dll instead of
// ntdll.dll. Neither touches a file; the command line does that.
#pragma once

#include "image_model.h"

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
// that no import or export table refers to (a run-time look-up), unless the
// image exports that name itself. kStatusError when the image
// cannot be read, with the reason as the one line.
Status CheckImage(const ByteView& file, std::vector<std::string>* lines);

// The same, of an image already read.
Status CheckModel(const ImageModel& model, std::vector<std::string>* lines);

struct RebindOptions {
    bool StripSignature = false;  // remove an Authenticode signature instead of refusing
};

enum class RebindOutcome {
    kRewritten,    // *out holds the rebound image
    kNothingToDo,  // the image imports none of the four from ntdll.dll by name; *out untouched
    kRefused,      // *out untouched
};

// Makes the image import the four from tesmo.dll where it imports them by
// name from ntdll.dll: a new import directory in a new last section, whose
// descriptors keep every address-table slot where it was. Deterministic: the
// same input gives the same bytes. *messages says what was done or why not
// (without the file's name), what was left as it was, and warns of run-time
// look-ups as the check does.
RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                          std::vector<std::string>* messages);

// The rewrite in its three steps, for an image already read.

// One descriptor of the new import directory: a run of consecutive entries
// of an original descriptor that go to the same DLL.
struct Run {
    const ImportedDll* Original = nullptr;
    std::size_t First = 0;
    std::size_t Count = 0;
    std::string Dll;
};

// A range of the file after the sections that the rewrite knows and keeps.
struct TailItem {
    std::uint64_t Begin;
    std::uint64_t End;
};

// What the rewrite changes, or why it is refused.
struct RebindPlan {
    RebindOutcome Outcome = RebindOutcome::kRefused;  // kRewritten: there is a rewrite to lay out
    std::vector<std::string> Messages;                // what is left as it was; why nothing is done
    std::size_t ToRebind = 0;                         // imports of the four from ntdll.dll by name
    std::vector<const Forwarder*> Forwarders;         // of the four to ntdll, to become tesmo's
    bool RemoveSignature = false;
    bool OnlyForwarders = false;  // no import changes: the file keeps its layout
    bool DropBinding = false;
    std::vector<Run> Runs;      // the new import directory's descriptors
    std::uint64_t KeptEnd = 0;  // what of the file is kept: all but a signature
};

// Where each part of the rewritten image goes.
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
    // Where an input file offset lands in the output.
    std::uint32_t Moved(std::uint64_t offset) const;
};

// Decides what a rewrite of model does. Messages that say what is left as it
// was go to plan->Messages whatever the outcome.
void PlanRebind(const ImageModel& model, const RebindOptions& options, RebindPlan* plan);

// Places the new parts; false with *refusal when they do not fit.
[[nodiscard]] bool LayoutRebind(const ImageModel& model, const RebindPlan& plan, RebindLayout* layout,
                                std::string* refusal);

// Writes the rebound image; false with *error when the file does not hold
// what the model says (nothing then in *out).
[[nodiscard]] bool WriteRebound(const ImageModel& model, const RebindPlan& plan, const RebindLayout& layout,
                                std::vector<std::uint8_t>* out, std::string* error);

}  // namespace rebind
