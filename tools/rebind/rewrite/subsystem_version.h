// SPDX-License-Identifier: MIT
// --subsystem-version: a program's subsystem version lowered (or raised) in
// its optional header, so that an older system starts it, and its
// operating-system version with it where that is higher, the checksum made
// again when it was set.
#pragma once

#include "image/pe_file.h"
#include "rewrite/rebind_plan.h"
#include "support/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// Sets the subsystem version of the image in *bytes to version, and its
// operating-system version to version where it is higher; recomputes the
// checksum when it is not 0. Returns the line that says what changed
// (empty when the image asked for version already). Refused for a DLL
// (what the target's loader does with a DLL's field is not shown, so no
// change is made to it) and for an image with a signature (which the
// change voids: the rewrite removes it only with --strip-signature);
// the image's read errors otherwise. *bytes is untouched on error.
[[nodiscard]] Expected<std::string> SetSubsystemVersion(std::vector<std::uint8_t>* bytes, HeaderVersion version);

}  // namespace rebind
