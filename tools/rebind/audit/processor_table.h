// SPDX-License-Identifier: MIT
// The project's one table of which processor has which instruction: what
// an instruction Capstone decoded needs beyond the i486, and which of the
// processors --cpu names has it. processor_table.cpp states the sources.
#pragma once

#include "target/target.h"

#include <optional>

struct cs_insn;

namespace rebind {

// What an instruction needs beyond the i486's instruction set (with its
// FPU, the 80387's).
enum class Feature {
    None,      // the i486 has it
    Pentium,   // CPUID, RDTSC, CMPXCHG8B, the model-specific registers
    Mmx,       // MMX: the Pentium MMX and the Pentium II, not the Pentium Pro
    P6,        // CMOV, FCMOV, FCOMI, the multi-byte NOP, UD2: the Pentium Pro on
    Pentium2,  // SYSENTER, SYSEXIT, FXSAVE, FXRSTOR
    Sse,       // SSE and its MMX extensions: the Pentium III
    Beyond,    // SSE2 and later, TZCNT and the like: none of the six
};

// What instruction (decoded with details on, in 32-bit mode) needs.
Feature FeatureOf(const cs_insn& instruction);

// Whether processor has feature (None: every one).
bool Has(Processor processor, Feature feature);

// The first of the processors --cpu names that has feature, or none for
// Beyond.
std::optional<Processor> FirstWith(Feature feature);

// "a Pentium Pro", "a processor after the Pentium III": what an instruction
// needing feature runs on.
std::string NeedsText(Feature feature);

}  // namespace rebind
