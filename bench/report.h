/* SPDX-License-Identifier: MIT */
// The benchmark's results, written out: the Markdown table on stdout and in
// bench-table.md, every figure and every repetition as TSV, and the data the
// plot is drawn from (bench/plot.gp), all in the current directory.
#ifndef TESMO_BENCH_REPORT_H
#define TESMO_BENCH_REPORT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

// One measured case and its figures.
struct Row {
    std::string Shape{};
    std::string Case{};
    std::string PlotLabel{};
    std::string Operation{};  // what one operation is
    std::string RateUnit{};   // non-empty: also show operations per second
    Comparison Figures{};
    double Target = 0;  // largest acceptable ratio; 0 for none
    // Repetitions, in multiples of the run's setting. A case whose figure
    // is judged against a target near its true value gets more: the error of
    // a median falls only with the square root of the time spent.
    unsigned RepetitionFactor = 1;
    unsigned Repetitions = 0;
};

// Where the rows of the plotted series start, and what they were measured at.
struct Series {
    size_t ContentionFirst;
    std::vector<unsigned> PairCounts;
    size_t QueueFirst;
    std::vector<unsigned> QueueLengths;
    size_t LateParkedWaiters;  // parked waiters not yet queued when released
};

// Writes the table and every data file. Stops the process if a file cannot
// be written.
void WriteResults(const std::vector<Row>& rows, const Series& series, const Settings& settings);

// "850 ns", "12.34 µs", "123.4 µs".
std::string FormatTime(double nanoseconds);

// Opens a results file for writing; stops the process if it cannot.
FILE* OpenOutput(const char* name);

}  // namespace bench

#endif
