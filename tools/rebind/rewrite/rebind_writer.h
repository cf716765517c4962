// SPDX-License-Identifier: MIT
// The rewrite's last step: the one writer, which writes every byte of the
// output: what the model names of the input, copied, and the new section and
// headers the plan and the layout say, where the layout places them.
#pragma once

#include "rewrite/rebind_layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// The rebound image's bytes, from the model's (which must still be there),
// the plan made of the model and the layout made of both; its checksum is
// set last. The error (Truncated) when the file does not hold what the model
// says, which a model read from it never does.
[[nodiscard]] Expected<std::vector<std::uint8_t>> WriteRebound(const ImageModel& model, const RebindPlan& plan,
                                                               const RebindLayout& layout);

}  // namespace rebind
