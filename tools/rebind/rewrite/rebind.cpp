// SPDX-License-Identifier: MIT
#include "rewrite/rebind.h"

#include "check/check.h"
#include "rewrite/rebind_layout.h"
#include "rewrite/rebind_writer.h"
#include "rewrite/subsystem_version.h"

namespace rebind {

namespace {

// --subsystem-version on what the rewrite gives, or on the file when it
// has nothing else to do (outcome says which): the outcome after it.
RebindOutcome WithSubsystemVersion(const ByteView& file, const RebindOptions& options, RebindOutcome outcome,
                                   std::vector<std::uint8_t>* out, std::vector<std::string>* messages)
{
    if (!options.SubsystemVersion || outcome == RebindOutcome::Refused) {
        return outcome;
    }
    std::vector<std::uint8_t> bytes = outcome == RebindOutcome::Rewritten
                                          ? *out
                                          : std::vector<std::uint8_t>(file.Data, file.Data + file.Size);
    Expected<std::string> done = SetSubsystemVersion(&bytes, *options.SubsystemVersion);
    if (!done) {
        messages->push_back(done.TakeError().Text);
        return RebindOutcome::Refused;
    }
    if (done->empty()) {
        return outcome;
    }
    // Not "nothing to do" any more: nothing to rebind.
    for (std::string& line : *messages) {
        const std::string nothing = "nothing to do: ";
        if (line.compare(0, nothing.size(), nothing) == 0) {
            line = "nothing to rebind: " + line.substr(nothing.size());
        }
    }
    messages->push_back(*done);
    *out = std::move(bytes);
    return RebindOutcome::Rewritten;
}

RebindOutcome Rebind(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                     std::vector<std::string>* messages);

}  // namespace

RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                          std::vector<std::string>* messages)
{
    return WithSubsystemVersion(file, options, Rebind(file, options, out, messages), out, messages);
}

namespace {

RebindOutcome Rebind(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
                     std::vector<std::string>* messages)
{
    ImageModel model;
    std::string error;
    if (!ReadImage(file, &model, &error)) {
        messages->push_back(error);
        return RebindOutcome::Refused;
    }
    RebindPlan plan;
    PlanRebind(model, options, &plan);
    messages->insert(messages->end(), plan.Messages.begin(), plan.Messages.end());
    // What no rewrite redirects, whatever the outcome.
    FindLookups(model, messages);
    if (plan.Outcome != RebindOutcome::Rewritten) {
        return plan.Outcome;
    }
    RebindLayout layout;
    if (!LayoutRebind(model, plan, &layout, &error) || !WriteRebound(model, plan, layout, out, &error)) {
        messages->push_back(error);
        return RebindOutcome::Refused;
    }
    const std::size_t forwarders = plan.Forwarders.size();
    const std::string forwardersDone = std::to_string(forwarders) + " export forwarder" + (forwarders == 1 ? "" : "s") +
                                       " now to tesmo";
    if (plan.OnlyForwarders) {
        messages->push_back("rebound: " + forwardersDone + (plan.RemoveSignature ? "; the signature removed" : ""));
        return RebindOutcome::Rewritten;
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
    messages->push_back(done);
    return RebindOutcome::Rewritten;
}

}  // namespace

}  // namespace rebind
