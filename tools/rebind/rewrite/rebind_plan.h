// SPDX-License-Identifier: MIT
// The rewrite's first step: what it changes in an image already read, and
// what it refuses and why. Nothing is placed yet (rebind_layout.h).
#pragma once

#include "image/image_model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rebind {

// A subsystem version, as --subsystem-version gives it: 5.00 is {5, 0}.
struct HeaderVersion {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
};

struct RebindOptions {
    bool StripSignature = false;  // remove an Authenticode signature instead of refusing
    // Set a program's subsystem version too (rewrite/subsystem_version.h):
    // with nothing else to do, that alone is the rewrite.
    std::optional<HeaderVersion> SubsystemVersion;
};

// What a rewrite comes to.
enum class RebindOutcome {
    Rewritten,    // there is a rewrite: the image imports one of the four by name from ntdll.dll, or forwards it there
    NothingToDo,  // none of the four imported by name from ntdll.dll, nor forwarded to it
    Refused,      // the image cannot be rewritten, or not without an option: the messages say why
};

// One descriptor of the new import directory: a run of consecutive entries
// of an original descriptor that go to the same DLL.
struct Run {
    const ImportedDll* Original = nullptr;  // in the model planned
    std::size_t First = 0;                  // the index of its first entry in Original->Thunks
    std::size_t Count = 0;
    std::string Dll;  // the DLL it names: the original's, or tesmo.dll
};

// What the rewrite changes, or why it is refused. It points into the model
// it was made of, and must not outlive it.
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

// Decides what a rewrite of model does, into *plan, which must be fresh
// (RebindPlan()). Messages that say what is left as it was go to
// plan->Messages whatever the outcome; a refusal or "nothing to do" is the
// last of them. Only a plan with the outcome Rewritten is to be laid out.
void PlanRebind(const ImageModel& model, const RebindOptions& options, RebindPlan* plan);

}  // namespace rebind
