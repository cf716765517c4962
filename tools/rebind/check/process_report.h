// SPDX-License-Identifier: MIT
// The process view's reports: the tree of a process as text, one line per
// module, then what fails; and the same as one JSON object.
#pragma once

#include "check/process_view.h"

#include <string>
#include <vector>

namespace rebind {

// The text report: the tree, one line per module, then what fails.
void DescribeProcess(const ProcessView& view, std::vector<std::string>* lines);

// The same as a JSON object.
std::string ProcessJson(const ProcessView& view);

}  // namespace rebind
