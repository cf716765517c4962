// SPDX-License-Identifier: MIT
#include "check/json.h"

#include <cstdio>

namespace rebind {

std::string JsonString(const std::string& text)
{
    // Every byte outside printable ASCII is escaped, so that the document is
    // ASCII, and valid UTF-8, whatever the bytes. The names in an image are
    // in the system's ANSI code page and a path's bytes are the file
    // system's, neither known here: each byte is taken as the Latin-1
    // character of its value, \u00XX.
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonArray(const std::vector<std::string>& values)
{
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + values[i];
    }
    return text + "]";
}

std::string JsonStrings(const std::vector<std::string>& texts)
{
    std::vector<std::string> values;
    for (const std::string& text : texts) {
        values.push_back(JsonString(text));
    }
    return JsonArray(values);
}

const char* JsonBool(bool value)
{
    return value ? "true" : "false";
}

}  // namespace rebind
