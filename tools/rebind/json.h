// SPDX-License-Identifier: MIT
// What the JSON reports are written with.
#pragma once

#include <string>

namespace rebind {

// A JSON string literal of text.
std::string JsonString(const std::string& text);

}  // namespace rebind
