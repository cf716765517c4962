/* SPDX-License-Identifier: MIT */
/*
 * A static library that uses keyed events (libhandoff.a): one thread hands a
 * value to another. It calls three of the four functions, never open, so a
 * program linked with it imports those three alone.
 */
#include <windows.h>

#include <tesmo.h>

#include "handoff.h"

int HandoffCreate(Handoff *handoff)
{
    handoff->Value = 0;
    return NtCreateKeyedEvent(&handoff->KeyedEvent, KEYEDEVENT_ALL_ACCESS, NULL, 0) == 0;
}

int HandoffGive(Handoff *handoff, long value)
{
    handoff->Value = value;
    /* Blocks until the taker waits: the value is read after this pairs. */
    return NtReleaseKeyedEvent(handoff->KeyedEvent, handoff, FALSE, NULL) == 0;
}

int HandoffTake(Handoff *handoff, long *value)
{
    if (NtWaitForKeyedEvent(handoff->KeyedEvent, handoff, FALSE, NULL) != 0) {
        return 0;
    }
    *value = handoff->Value;
    return 1;
}

void HandoffClose(Handoff *handoff)
{
    CloseHandle(handoff->KeyedEvent);
}
