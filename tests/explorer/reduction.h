/* SPDX-License-Identifier: MIT */
// The reduction self-check: a search with sleep sets must reach what the
// search without them reaches. Each schedule records its outcome and, when
// searches are compared, the state at each of its scheduling points, into the
// sets Explore hands it (Run.OutcomeHashes, Run.Outcomes, Run.States); then
// ReductionFinding compares the two searches' sets.
#ifndef TESMO_EXPLORER_REDUCTION_H
#define TESMO_EXPLORER_REDUCTION_H

#include <string>

#include "explorer.h"

// At a scheduling point where the search chooses, when Run.States is set: the
// state there, with each call named by its thread and its place there rather
// than by the order calls happened to start in.
void RecordState();

// When no choice is left: what the schedule ended with, independent of the
// order of its steps (per thread, its calls in order with their statuses).
// Always counted, hashed; spelled out when Run.States is set.
void RecordOutcome();

// The search without sleep sets (`unreduced`) must complete without a
// finding and reach the same states at scheduling points and the same
// outcomes as the search with them (`reduced`); when it was bounded, only
// states and outcomes that `reduced` reaches too. Returns what differs, as the
// lines of a finding; empty when the two agree.
std::string ReductionFinding(const ExploreResult& reduced, const ExploreResult& unreduced, bool bounded);

#endif
