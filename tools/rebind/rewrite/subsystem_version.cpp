// SPDX-License-Identifier: MIT
#include "rewrite/subsystem_version.h"

#include "target/target.h"

namespace rebind {

namespace {

bool Higher(std::uint16_t major, std::uint16_t minor, HeaderVersion than)
{
    return major > than.Major || (major == than.Major && minor > than.Minor);
}

}  // namespace

Expected<std::string> SetSubsystemVersion(std::vector<std::uint8_t>* bytes, HeaderVersion version)
{
    Expected<PeImage> parsed = ParseImage(ByteView{bytes->data(), bytes->size()});
    if (!parsed) {
        return parsed.TakeError();
    }
    const PeImage& image = *parsed;
    if (IsDllImage(image)) {
        return MakeError(ErrorKind::Refused,
                         "refused: --subsystem-version is for a program; a DLL's is left as it is (what the "
                         "target's loader does with a DLL's subsystem version is not shown)");
    }
    if (DirectoryOf(image, Directory::Security).Address != 0) {
        return MakeError(ErrorKind::Refused,
                         "refused: the image is signed, and the new subsystem version voids "
                         "the signature: add --strip-signature");
    }
    OptionalHeader32 header = image.Optional;
    const std::string before = SubsystemText(header.MajorSubsystemVersion, header.MinorSubsystemVersion);
    if (header.MajorSubsystemVersion == version.Major && header.MinorSubsystemVersion == version.Minor) {
        return std::string();
    }
    header.MajorSubsystemVersion = version.Major;
    header.MinorSubsystemVersion = version.Minor;
    std::string done = "subsystem version " + before + " now " + SubsystemText(version.Major, version.Minor);
    if (Higher(header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion, version)) {
        done += ", and the operating-system version " +
                SubsystemText(header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion) + " with it";
        header.MajorOperatingSystemVersion = version.Major;
        header.MinorOperatingSystemVersion = version.Minor;
    }
    WriteRecord(*bytes, image.OptionalOffset, header);
    if (header.CheckSum != 0) {
        const std::uint32_t checksumOffset = image.OptionalOffset + offsetof(OptionalHeader32, CheckSum);
        WriteRecord(*bytes, checksumOffset, ImageChecksum(*bytes, checksumOffset));
    }
    return done;
}

}  // namespace rebind
