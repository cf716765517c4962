// SPDX-License-Identifier: MIT
// What the fuzz targets share: the image read as the tool reads it, a
// strict JSON reader to hold the tool's documents to, and the one way a
// target reports a broken promise (an abort, which libFuzzer keeps as a
// finding with its input).
#pragma once

#include "image/image_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// The view of libFuzzer's input.
inline rebind::ByteView View(const std::uint8_t* data, std::size_t size)
{
    return rebind::ByteView{data, size};
}

// The tool's model of file into *model: false when the tool refuses the
// image, *error then saying why. *model reads through file's bytes.
bool ReadModel(const rebind::ByteView& file, rebind::ImageModel* model, std::string* error);

// Reports what broke, with the target's name, and aborts.
[[noreturn]] void Fail(const char* target, const std::string& what);

// One JSON value as RFC 8259 has it; a string holds its bytes: UTF-8 as
// written, an escape as the UTF-8 of its character, and a lone low
// surrogate \udc80 to \udcff as the one byte it ends in (Python's
// "surrogateescape", as the tool writes a byte that is no part of UTF-8).
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } Type = Kind::Null;
    bool Truth = false;
    std::string Text;  // a string's bytes, or a number as written
    std::vector<Json> Items;
    std::vector<std::pair<std::string, Json>> Members;  // in document order

    // The member named key, or null.
    const Json* Member(const std::string& key) const;
};

// Parses text as one JSON document into *value: false with *error saying
// where it breaks the grammar, or where a string is no UTF-8 or holds a
// lone surrogate that stands for no byte.
bool ParseJson(const std::string& text, Json* value, std::string* error);

// Every string of value (member names left out), in document order.
void Strings(const Json& value, std::vector<std::string>* out);

}  // namespace fuzz
