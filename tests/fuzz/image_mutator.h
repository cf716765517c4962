// SPDX-License-Identifier: MIT
// A mutation of a PE image that a flip of a few bytes seldom makes: one
// 32-bit field of its headers or tables (a data directory, a section's
// addresses, an import or delay-load descriptor, the export directory, a
// debug entry, the resource directory's first entries, the first entries
// of the tables they point at) set to a
// value with meaning here (a section's edges and just inside them, the
// image's size, another field's value, the ends of the range) or moved a
// little. Half of the time, and for what is no image, libFuzzer's own
// mutation instead. The image targets use it as their custom mutator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Mutates the size bytes at data in place (at most maxSize), as
// LLVMFuzzerCustomMutator does with seed; returns the new size.
std::size_t MutateImage(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed);

}  // namespace fuzz
