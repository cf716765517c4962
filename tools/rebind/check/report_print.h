// SPDX-License-Identifier: MIT
// The two printers of a check's report: the text, a line per fact, and the
// JSON document. Each writes every field of the report once, and decides
// nothing: what a line says is in the report already.
#pragma once

#include "check/report.h"

#include <ostream>
#include <string>
#include <vector>

namespace rebind {

// Each line as "FILE: line", the form of every message about one file.
inline void Print(std::ostream& stream, const std::string& file, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        stream << file << ": " << line << '\n';
    }
}

// The text: the command's errors and the files that cannot be read on err;
// each file's lines, each process, the findings and (after several files)
// the summary on out. Every line but the summary and the findings begins
// with the file it is about.
void PrintText(const CheckReport& report, std::ostream& out, std::ostream& err);

// The JSON document on out, one line; err gets what the text would write
// there, so that a script that reads only the document still shows why.
void PrintJson(const CheckReport& report, std::ostream& out, std::ostream& err);

}  // namespace rebind
