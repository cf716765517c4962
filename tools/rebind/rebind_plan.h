// SPDX-License-Identifier: MIT
// The rewrite's first step: what it changes in an image already read, and
// what it refuses and why. Nothing is placed yet (rebind_layout.h).
#pragma once

#include "image_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

struct RebindOptions {
    bool StripSignature = false;  // remove an Authenticode signature instead of refusing
};

enum class RebindOutcome {
    Rewritten,    // *out holds the rebound image
    NothingToDo,  // the image imports none of the four from ntdll.dll by name; *out untouched
    Refused,      // *out untouched
};

// One descriptor of the new import directory: a run of consecutive entries
// of an original descriptor that go to the same DLL.
struct Run {
    const ImportedDll* Original = nullptr;
    std::size_t First = 0;
    std::size_t Count = 0;
    std::string Dll;
};

// What the rewrite changes, or why it is refused.
struct RebindPlan {
    RebindOutcome Outcome = RebindOutcome::Refused;  // Rewritten: there is a rewrite to lay out
    std::vector<std::string> Messages;               // what is left as it was; why nothing is done
    std::size_t ToRebind = 0;                        // imports of the four from ntdll.dll by name
    std::vector<const Forwarder*> Forwarders;        // of the four to ntdll, to become tesmo's
    bool RemoveSignature = false;
    bool OnlyForwarders = false;  // no import changes: the file keeps its layout
    bool DropBinding = false;
    std::vector<Run> Runs;      // the new import directory's descriptors
    std::uint64_t KeptEnd = 0;  // what of the file is kept: all but a signature
};

// Decides what a rewrite of model does. Messages that say what is left as it
// was go to plan->Messages whatever the outcome.
void PlanRebind(const ImageModel& model, const RebindOptions& options, RebindPlan* plan);

}  // namespace rebind
