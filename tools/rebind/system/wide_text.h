// SPDX-License-Identifier: MIT
// Windows' wide text (UTF-16) and the UTF-8 every path and message of the
// tool is held in, converted by the tool itself: the same on every Windows,
// whichever code pages it has, and lossless both ways for any name a
// Windows file system holds (an unpaired surrogate, which NTFS allows,
// becomes the three bytes UTF-8 would give it, and back).
#pragma once

#include <string>

namespace rebind {

// text as UTF-16; a byte that begins no valid sequence becomes U+FFFD.
std::wstring Wide(const std::string& text);

// The UTF-8 of the count UTF-16 units at text.
std::string Utf8(const wchar_t* text, std::size_t count);

inline std::string Utf8(const std::wstring& text)
{
    return Utf8(text.data(), text.size());
}

}  // namespace rebind
