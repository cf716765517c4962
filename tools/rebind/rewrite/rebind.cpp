// SPDX-License-Identifier: MIT
#include "rewrite/rebind.h"

#include "image/lookups.h"
#include "rewrite/rebind_layout.h"
#include "rewrite/rebind_writer.h"
#include "rewrite/subsystem_version.h"

namespace rebind {

namespace {

// What a rewrite done says it did: "rebound: 2 imports now from tesmo.dll;
// the binding dropped", ...
std::string Done(const RebindPlan& plan, const RebindLayout& layout)
{
    const std::size_t forwarders = plan.Forwarders.size();
    const std::string forwardersDone = std::to_string(forwarders) + " export forwarder" + (forwarders == 1 ? "" : "s") +
                                       " now to tesmo";
    if (plan.OnlyForwarders) {
        return "rebound: " + forwardersDone + (plan.RemoveSignature ? "; the signature removed" : "");
    }
    std::string done = "rebound: " + std::to_string(plan.ToRebind) + " import" + (plan.ToRebind == 1 ? "" : "s") +
                       " now from tesmo.dll";
    if (forwarders != 0) {
        done += ", " + forwardersDone;
    }
    if (plan.DropBinding) {
        done += "; the binding dropped";
    }
    if (layout.Grow) {
        done += "; the headers grown by " + std::to_string(layout.Delta) + " bytes";
    }
    if (plan.RemoveSignature) {
        done += "; the signature removed";
    }
    return done;
}

void Refuse(RebindResult* result, const Error& error)
{
    result->Outcome = RebindOutcome::Refused;
    result->Messages.push_back(error.Text);
    result->Refusal = error;
}

}  // namespace

Expected<RewriteAnswer> WhatRewriteWouldDo(const ImageModel& model, const RebindOptions& options)
{
    const Expected<RebindPlan> plan = PlanRebind(model, options);
    if (!plan) {
        return plan.TakeError();
    }
    if (plan->Answer == RewriteAnswer::SomethingToDo) {
        const Expected<RebindLayout> layout = LayoutRebind(model, *plan);
        if (!layout) {
            return layout.TakeError();
        }
    }
    return plan->Answer;
}

namespace {

// The rewrite of the four alone.
RebindResult RebindKeyed(const ByteView& file, const RebindOptions& options)
{
    RebindResult result;
    const Expected<ImageModel> model = ReadImage(file);
    if (!model) {
        Refuse(&result, model.TakeError());
        return result;
    }
    result.Messages = LeftAsItIs(*model);
    const Expected<RebindPlan> plan = PlanRebind(*model, options);
    if (!plan) {
        Refuse(&result, plan.TakeError());
    } else if (plan->Answer == RewriteAnswer::NothingToDo) {
        result.Outcome = RebindOutcome::NothingToDo;
        // With --subsystem-version there may be something else to do.
        result.Messages.push_back((options.SubsystemVersion ? "nothing to rebind: " : "nothing to do: ") +
                                  plan->WhyNothing);
    }
    // What no rewrite redirects, whatever the outcome.
    FindLookups(*model, &result.Messages);
    if (!plan || plan->Answer == RewriteAnswer::NothingToDo) {
        return result;
    }
    const Expected<RebindLayout> layout = LayoutRebind(*model, *plan);
    if (!layout) {
        Refuse(&result, layout.TakeError());
        return result;
    }
    Expected<std::vector<std::uint8_t>> bytes = WriteRebound(*model, *plan, *layout);
    if (!bytes) {
        Refuse(&result, bytes.TakeError());
        return result;
    }
    result.Outcome = RebindOutcome::Rewritten;
    result.Bytes = std::move(*bytes);
    result.Messages.push_back(Done(*plan, *layout));
    return result;
}

// Whether file is a DLL (its COFF header says so).
bool IsDll(const ByteView& file)
{
    const Expected<PeImage> image = ParseImage(file);
    return image && IsDllImage(*image);
}

}  // namespace

RebindResult RebindImage(const ByteView& file, const RebindOptions& options)
{
    RebindResult result = RebindKeyed(file, options);
    if (!options.SubsystemVersion || result.Outcome == RebindOutcome::Refused) {
        return result;
    }
    // --subsystem-version on what the rewrite gives, or on the file when it
    // has nothing else to do.
    std::vector<std::uint8_t> bytes = result.Outcome == RebindOutcome::Rewritten
                                          ? result.Bytes
                                          : std::vector<std::uint8_t>(file.Data, file.Data + file.Size);
    Expected<std::string> done = SetSubsystemVersion(&bytes, *options.SubsystemVersion);
    // A DLL rebound keeps its rewrite, its subsystem version as it was: a
    // folder of programs and DLLs can be given the option whole. Asked of a
    // DLL alone, it is refused.
    if (!done && done.TakeError().Kind == ErrorKind::Refused && result.Outcome == RebindOutcome::Rewritten &&
        IsDll(file)) {
        result.Messages.push_back("its subsystem version left as it is: --subsystem-version is for programs");
        return result;
    }
    if (!done) {
        result.Bytes.clear();
        Refuse(&result, done.TakeError());
        return result;
    }
    if (done->empty()) {
        return result;
    }
    result.Outcome = RebindOutcome::Rewritten;
    result.Bytes = std::move(bytes);
    result.Messages.push_back(*done);
    return result;
}

}  // namespace rebind
