// SPDX-License-Identifier: MIT
// The version-resource reader on any bytes: it must not crash or read out
// of bounds, it refuses only with the kinds it names (Unsupported for no
// resource, Truncated or Corrupt for a damaged one), and a version it reads
// is written as four numbers.
#include "fuzz_support.h"
#include "image/version_resource.h"
#include "image_mutator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const rebind::Expected<rebind::PeImage> image = rebind::ParseImage(fuzz::View(data, size));
    if (!image) {
        return 0;
    }
    const rebind::Expected<rebind::FixedVersionInfo> info = rebind::ReadVersionResource(*image);
    if (!info) {
        const rebind::ErrorKind kind = info.TakeError().Kind;
        if (kind != rebind::ErrorKind::Unsupported && kind != rebind::ErrorKind::Truncated &&
            kind != rebind::ErrorKind::Corrupt) {
            fuzz::Fail("version", "a refusal of kind " + std::string(rebind::KindName(kind)));
        }
        return 0;
    }
    for (const rebind::FourPartVersion& v : {info->File, info->Product}) {
        const std::string text = rebind::VersionText(v);
        const std::string expected = std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." +
                                     std::to_string(v.Build) + "." + std::to_string(v.Revision);
        if (text != expected) {
            fuzz::Fail("version", "the version written as " + text + ", not " + expected);
        }
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    return fuzz::MutateImage(data, size, maxSize, seed);
}
