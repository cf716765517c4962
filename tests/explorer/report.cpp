// SPDX-License-Identifier: MIT
// The account of the schedule being run (report.h).
#include "report.h"

#include <stdarg.h>
#include <stdio.h>

// Keeps the one account that the reporting functions write to, so a schedule's finding and its
// readable steps end up together. Report stores the first finding whether or not steps are
// described; Log and Note do nothing unless Account.Describing is set. ClearAccount must run
// between schedules, or an old finding would block the next.
ScheduleAccount Account;

namespace {

// Appends one line of the readable schedule: prefix, then the formatted text.
void AppendStep(const char* prefix, const char* format, va_list arguments)
{
    char text[512];
    // Text beyond 511 characters is cut off, still terminated.
    vsnprintf(text, sizeof text, format, arguments);
    Account.Steps += prefix;
    Account.Steps += text;
    Account.Steps += "\n";
}

}  // namespace

void ClearAccount()
{
    Account.Found = false;
    Account.Finding.clear();
    Account.Steps.clear();
    Account.StepNumber = 0;
}

void Report(const char* format, ...)
{
    if (Account.Found) {
        return;
    }
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    Account.Found = true;
    Account.Finding = text;
    if (Account.Describing) {
        Account.Steps += "  FINDING: " + Account.Finding + "\n";
    }
}

void Log(const char* format, ...)
{
    if (!Account.Describing) {
        return;
    }
    char number[16];
    // The number is raised only while describing, so steps count from 1 after ClearAccount.
    snprintf(number, sizeof number, "%4d  ", ++Account.StepNumber);
    va_list arguments;
    va_start(arguments, format);
    AppendStep(number, format, arguments);
    va_end(arguments);
}

void Note(const char* format, ...)
{
    if (!Account.Describing) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    AppendStep("            ", format, arguments);
    va_end(arguments);
}
