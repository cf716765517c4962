// SPDX-License-Identifier: MIT
// The fixed part of an image's version resource (VS_VERSIONINFO's
// VS_FIXEDFILEINFO): what tells the release of a system's kernel32.dll.
// Read from the resource directory through the bounds-checked accessor.
#pragma once

#include "image/pe_file.h"
#include "support/error.h"

#include <cstdint>
#include <string>

namespace rebind {

// A four-part version, as VS_FIXEDFILEINFO holds it: 5.0.2195.6717.
struct FourPartVersion {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Build = 0;
    std::uint16_t Revision = 0;
};

// "5.0.2195.6717".
std::string VersionText(const FourPartVersion& version);

struct FixedVersionInfo {
    FourPartVersion File;
    FourPartVersion Product;
};

// The first RT_VERSION resource of image (any name, any language), checked:
// a block keyed "VS_VERSION_INFO" holding a VS_FIXEDFILEINFO with its
// signature. An error of kind Unsupported when the image has no resource
// directory or no version resource; Truncated or Corrupt when the directory
// or the block is damaged. image must come from ParseImage, its bytes still
// there.
[[nodiscard]] Expected<FixedVersionInfo> ReadVersionResource(const PeImage& image);

}  // namespace rebind
