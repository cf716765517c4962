// SPDX-License-Identifier: MIT
// What the JSON reports are written with: values as text, put together by
// their callers.
#pragma once

#include <string>
#include <vector>

namespace rebind {

// A JSON string literal of text: UTF-8 as it is; a control character or
// DEL as \u00XX; each byte that is no part of UTF-8 as \udcXX, the lone
// surrogate of its value (Python's "surrogateescape").
std::string JsonString(const std::string& text);

// A JSON array of values, each already JSON.
std::string JsonArray(const std::vector<std::string>& values);

// A JSON array of the string literals of texts.
std::string JsonStrings(const std::vector<std::string>& texts);

// true or false.
const char* JsonBool(bool value);

}  // namespace rebind
