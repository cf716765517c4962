// SPDX-License-Identifier: MIT
// The rewrite's first step: what it changes in an image already read, and
// what it refuses and why. Nothing is placed yet (rebind_layout.h).
#pragma once

#include "image/image_model.h"
#include "support/error.h"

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

// Whether a rewrite that is not refused changes anything.
enum class RewriteAnswer {
    NothingToDo,    // none of the four imported by name from ntdll.dll, nor forwarded to it
    SomethingToDo,  // one of them is: there is a rewrite to lay out and write
};

// One descriptor of the new import directory: a run of consecutive entries
// of an original descriptor that go to the same DLL.
struct Run {
    const ImportedDll* Original = nullptr;  // in the model planned
    std::size_t First = 0;                  // the index of its first entry in Original->Thunks
    std::size_t Count = 0;
    std::string Dll;  // the DLL it names: the original's, or tesmo.dll
};

// What the rewrite changes. It points into the model it was made of, and
// must not outlive it.
struct RebindPlan {
    RewriteAnswer Answer = RewriteAnswer::NothingToDo;
    std::string WhyNothing;                    // with NothingToDo: "imports none of the four", ...
    std::size_t ToRebind = 0;                  // imports of the four from ntdll.dll by name
    std::vector<const Forwarder*> Forwarders;  // of the four to ntdll, to become tesmo's
    bool RemoveSignature = false;
    bool OnlyForwarders = false;  // no import changes: the file keeps its layout
    bool DropBinding = false;
    std::vector<Run> Runs;      // the new import directory's descriptors
    std::uint64_t KeptEnd = 0;  // what of the file is kept: all but a signature
};

// What any rewrite of model leaves as it was, one line each ("left as it
// is: ..."): the four imported by name from another DLL than ntdll.dll and
// tesmo.dll, and ordinals of ntdll.dll that may be one of them. Said whatever
// the plan comes to, before it.
std::vector<std::string> LeftAsItIs(const ImageModel& model);

// Decides what a rewrite of model does. The error when it is refused, all
// of kind Refused but for a signature the file does not hold whole
// (Truncated) and what the model found wrong after the sections (its
// SymbolTable's and DebugTable's Problem): the four delay-loaded from
// another DLL than tesmo.dll, a signature without options.StripSignature,
// one not last in the file, the most sections already, data after the
// sections the rewrite would move. Reads the model's bytes, which must still
// be there. Only a plan with SomethingToDo is to be laid out.
[[nodiscard]] Expected<RebindPlan> PlanRebind(const ImageModel& model, const RebindOptions& options);

}  // namespace rebind
