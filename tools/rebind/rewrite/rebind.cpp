// SPDX-License-Identifier: MIT
#include "rewrite/rebind.h"

#include "check/check.h"
#include "rewrite/rebind_layout.h"
#include "rewrite/rebind_writer.h"

namespace rebind {

RebindOutcome RebindImage(const ByteView& file, const RebindOptions& options, std::vector<std::uint8_t>* out,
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

}  // namespace rebind
