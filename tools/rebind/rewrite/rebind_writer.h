// SPDX-License-Identifier: MIT
// The rewrite's last step: the one writer, which copies what the model names
// of the input and writes what the plan and the layout say.
#pragma once

#include "rewrite/rebind_layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// Writes the rebound image into *out, replacing what it held, from the
// model's bytes (which must still be there), the plan made of the model and
// the layout made of both; its checksum is set last. False with *error when
// the file does not hold what the model says (nothing then in *out).
[[nodiscard]] bool WriteRebound(const ImageModel& model, const RebindPlan& plan, const RebindLayout& layout,
                                std::vector<std::uint8_t>* out, std::string* error);

}  // namespace rebind
