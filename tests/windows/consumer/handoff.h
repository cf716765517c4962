/* SPDX-License-Identifier: MIT */
/* libhandoff.a: one thread gives a value, another takes it (handoff.c). */
#ifndef HANDOFF_H
#define HANDOFF_H

typedef struct {
    void *KeyedEvent;
    volatile long Value;
} Handoff;

/* Each returns nonzero on success. Give and take block until they pair. */
int HandoffCreate(Handoff *handoff);
int HandoffGive(Handoff *handoff, long value);
int HandoffTake(Handoff *handoff, long *value);
void HandoffClose(Handoff *handoff);

#endif
