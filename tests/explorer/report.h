/* SPDX-License-Identifier: MIT */
// The account of the schedule being run: its finding, and while a schedule is
// described (replayed), its steps. Everything that runs a schedule reports
// here: the scheduler, the checks, the search and, through the scheduler's
// hook, the model kernel.
#ifndef TESMO_EXPLORER_REPORT_H
#define TESMO_EXPLORER_REPORT_H

#include <string>

struct ScheduleAccount {
    bool Found;  // a finding ends the schedule
    std::string Finding;
    bool Describing;  // while replaying: every step goes into Steps
    std::string Steps;
    int StepNumber;
};

extern ScheduleAccount Account;

// A fresh account for the next schedule: no finding, no steps (Describing is
// left as it is).
void ClearAccount();

// Records the schedule's finding; only the first one counts.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While describing: a numbered step of the readable schedule.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While describing: an unnumbered line under the step before (what that step
// did to the queues).
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
