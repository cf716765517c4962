// SPDX-License-Identifier: MIT
#include "calls_in_progress.h"

#include "debug_checks.h"

void WithdrawCall(CallInProgress* call)
{
    KeyedWaitBlock** link = call->Queue;
    while (*link != &call->Block) {
        KEYED_EVENT_ASSERT(*link != nullptr);
        link = &(*link)->Next;
    }
    *link = call->Block.Next;
}

void WithdrawCallsInProgress(CallInProgress* innermost)
{
    for (CallInProgress* call = innermost; call != nullptr; call = call->Interrupted) {
        if (call->Block.Matched == 0) {
            WithdrawCall(call);
        }
    }
}

void CloseEventsOfCallsInProgress(CallInProgress* innermost)
{
    // Each call on the chain blocks on an event of its own: the outermost on
    // the thread's wake event, each nested one on the event it made.
    for (CallInProgress* call = innermost; call != nullptr; call = call->Interrupted) {
        CloseEvent(call->Block.WakeEvent);
    }
}
