// SPDX-License-Identifier: MIT
#include "check/json.h"

#include <cstdio>

namespace rebind {

namespace {

// The length of the UTF-8 sequence that starts text at i, as the standard
// allows it (shortest form, no surrogate, at most U+10FFFF), or 0 when the
// bytes there are not one.
std::size_t Utf8Length(const std::string& text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = i + 2; k < i + length; ++k) {
        if (at(k) < 0x80 || at(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string JsonString(const std::string& text)
{
    // Paths and names in UTF-8 (what Linux's file names and the Windows
    // build's arguments are) go out as they are. A byte that is no part of
    // UTF-8 (a name in an ANSI code page, say) cannot be a character of a
    // JSON string: it goes out as the lone surrogate \udcXX, as Python's
    // "surrogateescape" reads such a byte, so that no two names come out
    // the same. Control characters and DEL are escaped as \u00XX.
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else if (u < 0x80) {
            out += c;
        } else if (const std::size_t length = Utf8Length(text, i)) {
            out.append(text, i, length);
            i += length;
            continue;
        } else {
            std::snprintf(escaped, sizeof escaped, "\\udc%02x", u);
            out += escaped;
        }
        ++i;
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
