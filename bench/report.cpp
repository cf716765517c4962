// SPDX-License-Identifier: MIT
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench_platform.h"

namespace bench {

namespace {

// Turns measured figures into text: a Markdown table for stdout and a file, then tab-separated and
// space-separated data files. WriteResults fits a line to the queue-length excesses, builds the
// table in memory, and then opens, fills and closes one file at a time. The small formatters
// supply the table's cells, while the data files take bare numbers. The plotted series are found
// by position, so the start indices in Series must agree with the order of the rows.
std::string FormatRate(double nanoseconds)
{
    // Time per operation is inverted into operations per second: 2000 ns gives 500000, printed as
    // "500.0 k", and 800 ns gives "1.25 M". The prefix ends the text so that the caller's unit can
    // follow it directly.
    const double perSecond = 1e9 / nanoseconds;
    char text[32];
    if (perSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f M", perSecond / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f k", perSecond / 1e3);
    }
    return text;
}

std::string FormatSummary(const Summary& summary, const std::string& rateUnit)
{
    std::string text = FormatTime(summary.Median) + " (" + FormatTime(summary.Min) + " – " + FormatTime(summary.Max) +
                       ")";
    // Only the median is turned into a rate; the range stays in time units.
    if (!rateUnit.empty()) {
        text += "; " + FormatRate(summary.Median) + rateUnit + "/s";
    }
    return text;
}

std::string FormatTarget(const Row& row)
{
    // A target of 0 means none, and leaves the table cell blank.
    if (row.Target == 0) {
        return "";
    }
    // The verdict compares the unrounded ratio, so a median of 1.004 against a target of 1 is
    // "missed" although the table shows it as 1.00.
    char text[48];
    std::snprintf(text, sizeof text, "≤ %.2f: %s", row.Target,
                  row.Figures.Ratio.Median <= row.Target ? "met" : "missed");
    return text;
}

struct Fit {
    double Intercept;
    double Slope;
    double RSquared;
};

// Ordinary least squares in two passes: the means first, then the sums of squares and products
// about them. For x = 1, 2, 3 and y = 2, 4, 6 the sums are sxx = 2, sxy = 4 and syy = 8, giving
// slope 2, intercept 0 and R² = 1. It needs at least two different x values, because sxx is a
// divisor, and a y for each x.
Fit FitLine(const std::vector<double>& x, const std::vector<double>& y)
{
    const double count = static_cast<double>(x.size());
    double sumX = 0, sumY = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sumX += x[i];
        sumY += y[i];
    }
    const double meanX = sumX / count;
    const double meanY = sumY / count;
    double sxx = 0, sxy = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - meanX) * (x[i] - meanX);
        sxy += (x[i] - meanX) * (y[i] - meanY);
        syy += (y[i] - meanY) * (y[i] - meanY);
    }
    const double slope = sxy / sxx;
    // When every y is equal, syy is 0 and the quotient would be 0/0; the flat line fits exactly,
    // so R² is given as 1.
    return {meanY - slope * meanX, slope, syy == 0 ? 1 : (sxy * sxy) / (sxx * syy)};
}

}  // namespace

std::string FormatTime(double nanoseconds)
{
    char text[32];
    // The unit is chosen by magnitude because an excess or an intercept can be negative: -2500
    // prints as "-2.50 µs", where a signed comparison would take the nanosecond branch.
    const double magnitude = std::fabs(nanoseconds);
    if (magnitude < 1000) {
        std::snprintf(text, sizeof text, "%.0f ns", nanoseconds);
    } else if (magnitude < 100000) {
        std::snprintf(text, sizeof text, "%.2f µs", nanoseconds / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f µs", nanoseconds / 1000);
    }
    return text;
}

FILE* OpenOutput(const char* name)
{
    // Mode "w" empties a file left by an earlier run. Since failure ends the process, callers use
    // the result without a null check.
    FILE* file = std::fopen(name, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", name);
        std::exit(1);
    }
    return file;
}

void WriteResults(const std::vector<Row>& rows, const Series& series, const Settings& settings)
{
    // The walk's share: what the module adds to a plain hand-off made in the
    // same stretch of time, as the queue grows.
    std::vector<double> lengths;
    std::vector<double> excesses;
    // The queue-length rows must lie together from QueueFirst on, in the order of QueueLengths;
    // lengths[i] and excesses[i] then describe the same case.
    for (size_t i = 0; i < series.QueueLengths.size(); ++i) {
        lengths.push_back(series.QueueLengths[i]);
        excesses.push_back(rows[series.QueueFirst + i].Figures.Excess.Median);
    }
    const Fit walk = FitLine(lengths, excesses);

    // The table, as Markdown.
    std::string table;
    // Shared by every formatted piece of the table. snprintf stops at 511 bytes plus the
    // terminator, so a longer row would lose its end, newline included.
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s. Medians over the repetitions (Reps), after a warm-up; minimum – maximum in brackets. "
                  "A repetition is %u slices of %.0f ms of each side in turn. "
                  "Ratio: tesmo / baseline within each repetition, median (interquartile range).\n\n",
                  BuildName(), settings.SlicesPerRepetition, settings.SliceMilliseconds);
    table += line;
    table += "| Shape | Case | Per | Reps | tesmo | Baseline | Ratio | Target |\n";
    table += "|---|---|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        // The strings behind these c_str() calls are temporaries that live until the end of the
        // full expression, which is long enough for snprintf.
        std::snprintf(line, sizeof line, "| %s | %s | %s | %u | %s | %s | %.2f (%.2f – %.2f) | %s |\n",
                      row.Shape.c_str(), row.Case.c_str(), row.Operation.c_str(), row.Repetitions,
                      FormatSummary(row.Figures.Module, row.RateUnit).c_str(),
                      FormatSummary(row.Figures.Baseline, row.RateUnit).c_str(), row.Figures.Ratio.Median,
                      row.Figures.RatioLowerQuartile, row.Figures.RatioUpperQuartile, FormatTarget(row).c_str());
        table += line;
    }
    table += "\nQueue length: what tesmo adds to a plain hand-off in the same repetition (median)";
    // The first separator is a colon and the later ones semicolons, which makes one running
    // sentence: ": L = 1: 850 ns; L = 10: 900 ns".
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::snprintf(line, sizeof line, "%s L = %.0f: %s", i == 0 ? ":" : ";", lengths[i],
                      FormatTime(excesses[i]).c_str());
        table += line;
    }
    std::snprintf(line, sizeof line, ". Least-squares line: %s + %.1f ns × L (R² = %.2f).\n",
                  FormatTime(walk.Intercept).c_str(), walk.Slope, walk.RSquared);
    table += line;
    if (series.LateParkedWaiters != 0) {
        std::snprintf(line, sizeof line,
                      "Warning: %zu parked waiters were not yet queued at the end; the queue-length figures "
                      "understate L.\n",
                      series.LateParkedWaiters);
        table += line;
    }
    std::fputs(table.c_str(), stdout);
    // Pushes the table out before any file is opened, as a failed open ends the process.
    std::fflush(stdout);

    FILE* file = OpenOutput("bench-table.md");
    std::fputs(table.c_str(), file);
    std::fclose(file);

    // Every figure, in nanoseconds per operation.
    file = OpenOutput("bench-data.tsv");
    std::fprintf(file, "build\tshape\tcase\tper\tside\tmedian_ns\tmin_ns\tmax_ns\n");
    for (const Row& row : rows) {
        // The order must match the side names chosen below: index 0 is the module, 1 the baseline.
        const Summary* sides[2] = {&row.Figures.Module, &row.Figures.Baseline};
        for (int side = 0; side < 2; ++side) {
            std::fprintf(file, "%s\t%s\t%s\t%s\t%s\t%.1f\t%.1f\t%.1f\n", BuildTag(), row.Shape.c_str(),
                         row.Case.c_str(), row.Operation.c_str(), side == 0 ? "tesmo" : "baseline", sides[side]->Median,
                         sides[side]->Min, sides[side]->Max);
        }
    }
    std::fclose(file);

    // Every repetition, for a closer look at the spread.
    file = OpenOutput("bench-samples.tsv");
    std::fprintf(file, "shape\tcase\trepetition\ttesmo_ns\tbaseline_ns\n");
    for (const Row& row : rows) {
        // One index serves both sample lists, so the baseline needs at least as many samples as
        // the module.
        for (size_t i = 0; i < row.Figures.ModuleSamples.size(); ++i) {
            std::fprintf(file, "%s\t%s\t%zu\t%.1f\t%.1f\n", row.Shape.c_str(), row.Case.c_str(), i,
                         row.Figures.ModuleSamples[i], row.Figures.BaselineSamples[i]);
        }
    }
    std::fclose(file);

    // The plot's data: hand-offs per second by pair count (the slowest
    // repetition gives the lowest rate), microseconds per hand-off by queue
    // length, and the ratios with their targets.
    file = OpenOutput("bench-contention.dat");
    std::fprintf(file, "# pairs tesmo_median tesmo_low tesmo_high plain_median plain_low plain_high (k hand-offs/s)\n");
    for (size_t i = 0; i < series.PairCounts.size(); ++i) {
        const Comparison& figures = rows[series.ContentionFirst + i].Figures;
        // 1e6 divided by nanoseconds gives thousands per second: 2000 ns becomes 500. Max comes
        // before Min because the inversion swaps them.
        std::fprintf(file, "%u %.2f %.2f %.2f %.2f %.2f %.2f\n", series.PairCounts[i], 1e6 / figures.Module.Median,
                     1e6 / figures.Module.Max, 1e6 / figures.Module.Min, 1e6 / figures.Baseline.Median,
                     1e6 / figures.Baseline.Max, 1e6 / figures.Baseline.Min);
    }
    std::fclose(file);

    file = OpenOutput("bench-queue.dat");
    std::fprintf(file,
                 "# length tesmo_median tesmo_min tesmo_max plain_median plain_min plain_max excess_median "
                 "(µs/hand-off)\n");
    for (size_t i = 0; i < series.QueueLengths.size(); ++i) {
        const Comparison& figures = rows[series.QueueFirst + i].Figures;
        std::fprintf(file, "%u %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", series.QueueLengths[i],
                     figures.Module.Median / 1e3, figures.Module.Min / 1e3, figures.Module.Max / 1e3,
                     figures.Baseline.Median / 1e3, figures.Baseline.Min / 1e3, figures.Baseline.Max / 1e3,
                     figures.Excess.Median / 1e3);
    }
    std::fclose(file);

    file = OpenOutput("bench-ratios.dat");
    std::fprintf(file, "# label ratio lower_quartile upper_quartile target (0: none)\n");
    for (const Row& row : rows) {
        // Matched by the literal shape name, so renaming that shape where rows are made would
        // bring its rows into this file.
        if (row.Shape == "queue length") {
            continue;
        }
        // The quotes keep a label containing spaces in one column for the plot.
        std::fprintf(file, "\"%s\" %.3f %.3f %.3f %.2f\n", row.PlotLabel.c_str(), row.Figures.Ratio.Median,
                     row.Figures.RatioLowerQuartile, row.Figures.RatioUpperQuartile, row.Target);
    }
    std::fclose(file);

    file = OpenOutput("bench-build.txt");
    std::fprintf(file, "%s\n", BuildName());
    std::fclose(file);
}

}  // namespace bench
