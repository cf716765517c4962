// SPDX-License-Identifier: MIT
// The processor audit: every instruction of an image's executable
// sections, decoded by Capstone in a linear sweep, sorted by what it needs
// beyond the i486 (processor_table.h). A module is decoded once per run,
// whatever the number of processes that load it (the process view's
// LoadImage, while the image's bytes are there); what a
// processor lacks is then picked from the result.
#pragma once

#include "audit/processor_table.h"
#include "image/pe_file.h"
#include "support/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rebind {

struct InstructionAddress {
    std::uint16_t Section = 0;  // index in ModuleAudit::Sections
    std::uint32_t Rva = 0;
};

// One mnemonic that needs more than the i486, with where it is.
struct InstructionFinding {
    std::string Mnemonic;  // Capstone's, "multi-byte nop" for 0F 1F and its kin
    Feature Needs = Feature::None;
    std::uint64_t Count = 0;
    std::vector<InstructionAddress> Addresses;  // in address order, at most the audit's limit
};

struct ModuleAudit {
    std::vector<std::string> Sections;         // the names of the image's sections, by index
    std::vector<InstructionFinding> Findings;  // in order of first address
    std::uint64_t Instructions = 0;            // decoded
    std::uint64_t UndecodedBytes = 0;          // skipped one at a time, where no instruction decodes
};

// The audit of image (from ParseImage, its bytes still there): every section
// marked executable or code, its raw data as far as it is mapped. Keeps at
// most keepAddresses addresses per mnemonic (the count is whole). An error
// of kind System when Capstone cannot be opened.
[[nodiscard]] Expected<ModuleAudit> AuditImage(const PeImage& image, std::size_t keepAddresses);

// The findings a processor lacks the feature of, in order of first address.
std::vector<const InstructionFinding*> LackedBy(const ModuleAudit& audit, Processor processor);

// "0x1a2b (.text)".
std::string AddressText(const ModuleAudit& audit, const InstructionAddress& address);

// The one line (without the file's name) that says what processor lacks
// of audit: "12 instructions that a Pentium lacks: cmove 10 (0x1010 (.text),
// ...), fcomi 2 (...); cmove needs a Pentium Pro, ...", every address with
// verbose, else the first three of each. Empty when it lacks none.
std::string DescribeLacking(const ModuleAudit& audit, Processor processor, bool verbose);

}  // namespace rebind
