// SPDX-License-Identifier: MIT
// Sources: Intel's Software Developer's Manual, vol. 2 (each instruction's
// "compatibility" and CPUID feature flag: CMOV, FCMOV, FCOMI and FUCOMI
// "introduced in the P6 family", the multi-byte NOP available where
// CPUID.01H:EAX family is 6 or 15, UD2 "introduced in the Pentium Pro",
// CPUID, RDTSC, CMPXCHG8B, RDMSR and WRMSR with the Pentium, SYSENTER and
// SYSEXIT with the Pentium II (the Pentium Pro's SEP flag is not to be
// trusted), FXSAVE and FXRSTOR with the Pentium II), vol. 1 (MMX with the
// Pentium MMX and the Pentium II, SSE with the Pentium III, SSE2 with the
// Pentium 4); and Intel's "Pentium Pro Family Developer's Manual" (no MMX in
// the Pentium Pro). Capstone's groups (its CPU predicates, from LLVM's) sort
// the SIMD families; the table by instruction comes first where a group is
// wrong for this purpose (PAUSE, F3 90, is a NOP before SSE2: Intel made it
// so; PSHUFW and the other MMX-register SSE instructions are tagged MMX).
#include "audit/processor_table.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <vector>

namespace rebind {

namespace {

struct ByInstruction {
    unsigned Id;
    Feature Needs;
};

// The instructions whose group, or lack of one, does not say it.
constexpr ByInstruction Table[] = {
    // The Pentium.
    {X86_INS_CPUID, Feature::Pentium},
    {X86_INS_RDTSC, Feature::Pentium},
    {X86_INS_CMPXCHG8B, Feature::Pentium},
    {X86_INS_RDMSR, Feature::Pentium},
    {X86_INS_WRMSR, Feature::Pentium},
    {X86_INS_RSM, Feature::Pentium},
    // The Pentium Pro (CMOV and FCMOV by their group).
    {X86_INS_FCOMI, Feature::P6},
    {X86_INS_FCOMIP, Feature::P6},
    {X86_INS_FUCOMI, Feature::P6},
    {X86_INS_FUCOMIP, Feature::P6},
    {X86_INS_UD2, Feature::P6},
    {X86_INS_RDPMC, Feature::P6},
    // ENDBR32 is one of the hint NOPs (F3 0F 1E FB).
    {X86_INS_ENDBR32, Feature::P6},
    // The Pentium II.
    {X86_INS_SYSENTER, Feature::Pentium2},
    {X86_INS_SYSEXIT, Feature::Pentium2},
    {X86_INS_FXSAVE, Feature::Pentium2},
    {X86_INS_FXRSTOR, Feature::Pentium2},
    // The Pentium III: SSE's instructions on MMX registers, its prefetches,
    // fence and control register (their XMM forms are SSE2 by their group).
    {X86_INS_PAVGB, Feature::Sse},
    {X86_INS_PAVGW, Feature::Sse},
    {X86_INS_PEXTRW, Feature::Sse},
    {X86_INS_PINSRW, Feature::Sse},
    {X86_INS_PMAXSW, Feature::Sse},
    {X86_INS_PMAXUB, Feature::Sse},
    {X86_INS_PMINSW, Feature::Sse},
    {X86_INS_PMINUB, Feature::Sse},
    {X86_INS_PMOVMSKB, Feature::Sse},
    {X86_INS_PMULHUW, Feature::Sse},
    {X86_INS_PSADBW, Feature::Sse},
    {X86_INS_PSHUFW, Feature::Sse},
    {X86_INS_MASKMOVQ, Feature::Sse},
    {X86_INS_MOVNTQ, Feature::Sse},
    {X86_INS_PREFETCHNTA, Feature::Sse},
    {X86_INS_PREFETCHT0, Feature::Sse},
    {X86_INS_PREFETCHT1, Feature::Sse},
    {X86_INS_PREFETCHT2, Feature::Sse},
    {X86_INS_SFENCE, Feature::Sse},
    {X86_INS_LDMXCSR, Feature::Sse},
    {X86_INS_STMXCSR, Feature::Sse},
    // Later than the Pentium III, and in no group that says so. POPCNT,
    // LZCNT and TZCNT are F3-prefixed: an older processor runs LZCNT and
    // TZCNT as BSR and BSF, with another result for zero, and has no POPCNT.
    {X86_INS_POPCNT, Feature::Beyond},
    {X86_INS_LZCNT, Feature::Beyond},
    {X86_INS_TZCNT, Feature::Beyond},
    {X86_INS_MOVBE, Feature::Beyond},
    {X86_INS_RDTSCP, Feature::Beyond},
    {X86_INS_XGETBV, Feature::Beyond},
    {X86_INS_XSETBV, Feature::Beyond},
    {X86_INS_CLFLUSH, Feature::Beyond},
    {X86_INS_LFENCE, Feature::Beyond},
    {X86_INS_MFENCE, Feature::Beyond},
    {X86_INS_MOVNTI, Feature::Beyond},
    {X86_INS_FISTTP, Feature::Beyond},
    {X86_INS_MONITOR, Feature::Beyond},
    {X86_INS_MWAIT, Feature::Beyond},
    {X86_INS_CRC32, Feature::Beyond},
    {X86_INS_RDRAND, Feature::Beyond},
    {X86_INS_RDSEED, Feature::Beyond},
    {X86_INS_CMPXCHG16B, Feature::Beyond},
    {X86_INS_SYSCALL, Feature::Beyond},
    {X86_INS_SYSRET, Feature::Beyond},
    {X86_INS_PREFETCHW, Feature::Beyond},
};

// Capstone's groups that name a feature.
Feature ByGroup(unsigned group)
{
    switch (group) {
    case X86_GRP_CMOV: return Feature::P6;  // CMOVcc and FCMOVcc
    case X86_GRP_MMX: return Feature::Mmx;
    case X86_GRP_SSE1: return Feature::Sse;
    case X86_GRP_SSE2:
    case X86_GRP_SSE3:
    case X86_GRP_SSSE3:
    case X86_GRP_SSE41:
    case X86_GRP_SSE42:
    case X86_GRP_SSE4A:
    case X86_GRP_3DNOW:  // AMD's: no Intel processor has it
    case X86_GRP_AVX:
    case X86_GRP_AVX2:
    case X86_GRP_AVX512:
    case X86_GRP_AES:
    case X86_GRP_PCLMUL:
    case X86_GRP_SHA:
    case X86_GRP_FMA:
    case X86_GRP_FMA4:
    case X86_GRP_F16C:
    case X86_GRP_BMI:
    case X86_GRP_BMI2:
    case X86_GRP_ADX:
    case X86_GRP_TBM:
    case X86_GRP_XOP:
    case X86_GRP_HLE:
    case X86_GRP_RTM:
    case X86_GRP_FSGSBASE:
    case X86_GRP_SGX:
    case X86_GRP_VM:
    case X86_GRP_CDI:
    case X86_GRP_ERI:
    case X86_GRP_DQI:
    case X86_GRP_BWI:
    case X86_GRP_PFI:
    case X86_GRP_VLX: return Feature::Beyond;
    default: return Feature::None;
    }
}

// What each processor has beyond the i486.
bool HasFeature(Processor processor, Feature feature)
{
    switch (feature) {
    case Feature::None: return true;
    case Feature::Pentium: return processor != Processor::I486;
    case Feature::Mmx:
        return processor == Processor::PentiumMmx || processor == Processor::Pentium2 ||
               processor == Processor::Pentium3;
    case Feature::P6:
        return processor == Processor::PentiumPro || processor == Processor::Pentium2 ||
               processor == Processor::Pentium3;
    case Feature::Pentium2: return processor == Processor::Pentium2 || processor == Processor::Pentium3;
    case Feature::Sse: return processor == Processor::Pentium3;
    case Feature::Beyond: return false;
    }
    return false;
}

}  // namespace

Feature FeatureOf(const cs_insn& instruction)
{
    // F3 90: a NOP to every processor before SSE2, which only reads it as
    // a hint.
    if (instruction.id == X86_INS_PAUSE) {
        return Feature::None;
    }
    // The table by instruction id, laid out once: every instruction of
    // every module passes here.
    static const std::vector<Feature> byId = [] {
        std::vector<Feature> features(X86_INS_ENDING, Feature::None);
        for (const ByInstruction& entry : Table) {
            features[entry.Id] = entry.Needs;
        }
        return features;
    }();
    Feature needs = instruction.id < byId.size() ? byId[instruction.id] : Feature::None;
    // The one-byte NOP (90) is the 8086's; 0F 1F and the other hint NOPs
    // (0F 19 to 0F 1F) are the P6's.
    if (instruction.id == X86_INS_NOP && instruction.detail != nullptr && instruction.detail->x86.opcode[0] == 0x0F) {
        needs = Feature::P6;
    }
    if (instruction.detail != nullptr) {
        for (std::uint8_t i = 0; i < instruction.detail->groups_count; ++i) {
            needs = std::max(needs, ByGroup(instruction.detail->groups[i]));
        }
    }
    return needs;
}

bool Has(Processor processor, Feature feature)
{
    return HasFeature(processor, feature);
}

std::optional<Processor> FirstWith(Feature feature)
{
    for (Processor processor : Processors()) {
        if (HasFeature(processor, feature)) {
            return processor;
        }
    }
    return std::nullopt;
}

std::string NeedsText(Feature feature)
{
    const std::optional<Processor> first = FirstWith(feature);
    if (!first) {
        return "a processor after the Pentium III";
    }
    std::string text = ProcessorArticleName(*first);
    if (feature == Feature::Mmx) {
        text += " or a Pentium II (the Pentium Pro has no MMX)";
    }
    return text;
}

}  // namespace rebind
