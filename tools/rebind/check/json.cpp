// SPDX-License-Identifier: MIT
#include "check/json.h"

#include <cstdio>

namespace rebind {

namespace {

// The code point of the UTF-8 sequence of more than one byte at text[at],
// and its length; 0 when none begins there (a byte past ASCII alone, a
// sequence cut short or longer than its value needs).
std::size_t Utf8Sequence(const std::string& text, std::size_t at, char32_t* value)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xC2 && lead < 0xE0   ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    char32_t v = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        v = v << 6 | (next & 0x3F);
    }
    if ((length == 3 && v < 0x800) || (length == 4 && (v < 0x10000 || v > 0x10FFFF))) {
        return 0;
    }
    *value = v;
    return length;
}

void Escape(char32_t unit, std::string* out)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
    *out += escaped;
}

}  // namespace

std::string JsonString(const std::string& text)
{
    // Every character outside printable ASCII is escaped, so that the
    // document is ASCII, and valid UTF-8, whatever the bytes. A path is
    // UTF-8 on Windows (the tool converts the system's wide names) and
    // mostly so elsewhere: a sequence of UTF-8 is its character. Another
    // byte past ASCII (a name in an image is in the system's ANSI code page,
    // not known here) is taken as the Latin-1 character of its value.
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const auto u = static_cast<unsigned char>(c);
        char32_t value = 0;
        const std::size_t length = u > 0x7E ? Utf8Sequence(text, at, &value) : 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (length != 0) {
            if (value >= 0x10000) {
                Escape(0xD800 + ((value - 0x10000) >> 10), &out);
                Escape(0xDC00 + ((value - 0x10000) & 0x3FF), &out);
            } else {
                Escape(value, &out);
            }
            at += length - 1;
        } else if (u < 0x20 || u > 0x7E) {
            Escape(u, &out);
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
