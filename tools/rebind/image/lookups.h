// SPDX-License-Identifier: MIT
// The run-time look-ups of the four that an image's bytes show: what the
// check warns of and the rewrite cannot redirect, found once for both.
#pragma once

#include "image/image_model.h"

#include <string>
#include <vector>

namespace rebind {

// Warns, one line each, of each of the four held as a whole string in a
// loaded section that no import or export table refers to: a look-up at run
// time (GetProcAddress), which no rewrite redirects. A name the image exports
// itself is left out. At most one line per function and section. Reads the
// image's bytes, which must still be there.
void FindLookups(const ImageModel& model, std::vector<std::string>* lines);

}  // namespace rebind
