// SPDX-License-Identifier: MIT
#include "system/wide_text.h"

namespace rebind {

namespace {

constexpr char32_t Replacement = 0xFFFD;

// The code point of the sequence at text[*at], *at moved past it; a byte
// that starts none, or a sequence cut short or too long for its value, is
// one Replacement.
char32_t Decode(const std::string& text, std::size_t* at)
{
    const unsigned char lead = static_cast<unsigned char>(text[(*at)++]);
    if (lead < 0x80) {
        return lead;
    }
    std::size_t length;
    char32_t value, least;
    if ((lead & 0xE0) == 0xC0) {
        length = 1, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return Replacement;
    }
    std::size_t i = *at;
    for (std::size_t n = 0; n < length; ++n, ++i) {
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return Replacement;
        }
        value = value << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (value < least || value > 0x10FFFF) {
        return Replacement;
    }
    *at = i;
    return value;
}

void Encode(char32_t value, std::string* out)
{
    if (value < 0x80) {
        out->push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out->push_back(static_cast<char>(0xC0 | value >> 6));
        out->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | value >> 12));
        out->push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | value >> 18));
        out->push_back(static_cast<char>(0x80 | (value >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

}  // namespace

std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t value = Decode(text, &at);
        if (value >= 0x10000) {
            wide.push_back(static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(value));
        }
    }
    return wide;
}

std::string Utf8(const wchar_t* text, std::size_t count)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = static_cast<char16_t>(text[i]);
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        if (high && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            const char32_t low = static_cast<char16_t>(text[++i]);
            Encode(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), &out);
        } else {
            Encode(unit, &out);  // an unpaired surrogate too, as it is
        }
    }
    return out;
}

}  // namespace rebind
