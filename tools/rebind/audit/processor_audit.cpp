// SPDX-License-Identifier: MIT
#include "audit/processor_audit.h"

#include "image/image_model.h"
#include "system/file_system.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <memory>

namespace rebind {

namespace {

constexpr std::uint32_t SectionExecutable = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE
constexpr std::uint32_t SectionCode = 0x00000020;        // IMAGE_SCN_CNT_CODE
// The addresses DescribeLacking gives of each mnemonic without verbose.
constexpr std::size_t FirstAddresses = 3;

// A Capstone handle and its one instruction buffer, closed on every path.
struct Decoder {
    csh Handle = 0;
    cs_insn* Instruction = nullptr;

    ~Decoder()
    {
        if (Instruction != nullptr) {
            cs_free(Instruction, 1);
        }
        if (Handle != 0) {
            cs_close(&Handle);
        }
    }
};

// What the report calls an instruction: the hint NOPs by their form.
std::string MnemonicOf(const cs_insn& instruction)
{
    if (instruction.id == X86_INS_NOP && instruction.detail != nullptr && instruction.detail->x86.opcode[0] == 0x0F) {
        return "multi-byte nop";
    }
    return instruction.mnemonic;
}

struct Sweep {
    ModuleAudit& Audit;
    std::size_t Keep;
    std::map<std::string, std::size_t> ByMnemonic;  // index in Audit.Findings

    void Add(const cs_insn& instruction, Feature needs, std::uint16_t section, std::uint32_t rva)
    {
        const std::string mnemonic = MnemonicOf(instruction);
        auto [at, added] = ByMnemonic.emplace(mnemonic, Audit.Findings.size());
        if (added) {
            Audit.Findings.push_back({mnemonic, needs, 0, {}});
        }
        InstructionFinding& finding = Audit.Findings[at->second];
        // A mnemonic with forms of two features (MOVD on MMX and on XMM
        // registers) counts as its most demanding.
        finding.Needs = std::max(finding.Needs, needs);
        ++finding.Count;
        if (finding.Addresses.size() < Keep) {
            finding.Addresses.push_back({section, rva});
        }
    }

    // Every instruction of length bytes at rva, one byte skipped where none
    // decodes (data in code, or an encoding Capstone does not know).
    void Decode(Decoder& decoder, const std::uint8_t* bytes, std::size_t length, std::uint16_t section,
                std::uint32_t rva)
    {
        const std::uint8_t* code = bytes;
        std::size_t left = length;
        std::uint64_t address = rva;
        while (left != 0) {
            if (!cs_disasm_iter(decoder.Handle, &code, &left, &address, decoder.Instruction)) {
                ++code;
                --left;
                ++address;
                ++Audit.UndecodedBytes;
                continue;
            }
            ++Audit.Instructions;
            const Feature needs = FeatureOf(*decoder.Instruction);
            if (needs != Feature::None) {
                Add(*decoder.Instruction, needs, section, static_cast<std::uint32_t>(decoder.Instruction->address));
            }
        }
    }
};

}  // namespace

Expected<ModuleAudit> AuditImage(const PeImage& image, std::size_t keepAddresses)
{
    Decoder decoder;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &decoder.Handle) != CS_ERR_OK ||
        cs_option(decoder.Handle, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK ||
        (decoder.Instruction = cs_malloc(decoder.Handle)) == nullptr) {
        return MakeError(ErrorKind::System, "the disassembler (Capstone) cannot be opened");
    }
    ModuleAudit audit;
    Sweep sweep{audit, keepAddresses, {}};
    for (std::size_t i = 0; i < image.Sections.size(); ++i) {
        const Section& section = image.Sections[i];
        audit.Sections.push_back(section.Name);
        const SectionHeader& header = section.Header;
        if ((header.Characteristics & (SectionExecutable | SectionCode)) == 0) {
            continue;
        }
        // What the loader maps of its raw data: no further than its extent.
        const std::uint32_t length = std::min(header.SizeOfRawData, SectionExtent(header));
        const std::uint8_t* bytes;
        if (length == 0) {
            continue;
        }
        if (!ReadBytes(image.File, header.PointerToRawData, length, &bytes)) {
            return MakeError(ErrorKind::Truncated, "section " + section.Name + ": its code runs past the file's end");
        }
        sweep.Decode(decoder, bytes, length, static_cast<std::uint16_t>(i), header.VirtualAddress);
    }
    std::stable_sort(audit.Findings.begin(), audit.Findings.end(),
                     [](const InstructionFinding& a, const InstructionFinding& b) {
                         const auto first = [](const InstructionFinding& f) {
                             return f.Addresses.empty() ? 0xFFFFFFFFu : f.Addresses.front().Rva;
                         };
                         return first(a) < first(b);
                     });
    return audit;
}

std::vector<const InstructionFinding*> LackedBy(const ModuleAudit& audit, Processor processor)
{
    std::vector<const InstructionFinding*> lacked;
    for (const InstructionFinding& finding : audit.Findings) {
        if (!Has(processor, finding.Needs)) {
            lacked.push_back(&finding);
        }
    }
    return lacked;
}

std::string AddressText(const ModuleAudit& audit, const InstructionAddress& address)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t value = address.Rva; hex.empty() || value != 0; value >>= 4) {
        hex.insert(hex.begin(), digits[value & 0xF]);
    }
    const std::string section = address.Section < audit.Sections.size() ? audit.Sections[address.Section] : "?";
    return "0x" + hex + " (" + section + ")";
}

std::string DescribeLacking(const ModuleAudit& audit, Processor processor, bool verbose)
{
    const std::vector<const InstructionFinding*> lacked = LackedBy(audit, processor);
    if (lacked.empty()) {
        return std::string();
    }
    std::uint64_t total = 0;
    std::vector<std::string> each;
    // Each feature once, in the order first met: "cmove needs a Pentium Pro".
    std::vector<std::pair<Feature, std::vector<std::string>>> needs;
    for (const InstructionFinding* finding : lacked) {
        total += finding->Count;
        std::vector<std::string> where;
        for (const InstructionAddress& address : finding->Addresses) {
            if (!verbose && where.size() == FirstAddresses) {
                break;
            }
            where.push_back(AddressText(audit, address));
        }
        if (finding->Count > where.size()) {
            where.push_back("...");
        }
        each.push_back(finding->Mnemonic + " " + std::to_string(finding->Count) + " (" + Join(where, ", ") + ")");
        auto group = std::find_if(needs.begin(), needs.end(), [&](const auto& n) { return n.first == finding->Needs; });
        if (group == needs.end()) {
            needs.push_back({finding->Needs, {}});
            group = needs.end() - 1;
        }
        group->second.push_back(finding->Mnemonic);
    }
    std::vector<std::string> why;
    for (const auto& [feature, mnemonics] : needs) {
        why.push_back(Join(mnemonics, ", ") + (mnemonics.size() == 1 ? " needs " : " need ") + NeedsText(feature));
    }
    return std::to_string(total) + (total == 1 ? " instruction" : " instructions") + " that " +
           ProcessorArticleName(processor) + " lacks: " + Join(each, ", ") + "; " + Join(why, "; ");
}

}  // namespace rebind
