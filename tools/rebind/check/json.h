// SPDX-License-Identifier: MIT
// What the JSON reports are written with: values as text, put together by
// their callers.
#pragma once

#include <string>
#include <vector>

namespace rebind {

// A JSON string literal of text, in ASCII: each byte outside printable
// ASCII, a control character or not, as \u00XX (text taken as Latin-1).
std::string JsonString(const std::string& text);

// A JSON array of values, each already JSON.
std::string JsonArray(const std::vector<std::string>& values);

// A JSON array of the string literals of texts.
std::string JsonStrings(const std::vector<std::string>& texts);

// true or false.
const char* JsonBool(bool value);

}  // namespace rebind
