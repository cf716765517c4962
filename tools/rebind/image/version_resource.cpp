// SPDX-License-Identifier: MIT
#include "image/version_resource.h"

#include <cstring>

namespace rebind {

namespace {

// The resource directory's data directory index.
constexpr auto ResourceDirectory = static_cast<Directory>(2);
constexpr std::uint32_t ResourceTypeVersion = 16;  // RT_VERSION
// An entry's high bit: a name (not an id), or a subdirectory (not data).
constexpr std::uint32_t HighBit = 0x80000000u;

struct ResourceDirectoryHeader {
    std::uint32_t Characteristics;
    std::uint32_t TimeDateStamp;
    std::uint16_t MajorVersion;
    std::uint16_t MinorVersion;
    std::uint16_t NamedEntries;
    std::uint16_t IdEntries;
};
static_assert(sizeof(ResourceDirectoryHeader) == 16 && offsetof(ResourceDirectoryHeader, NamedEntries) == 12,
              "resource directory");

struct ResourceEntry {
    std::uint32_t Name;  // an id, or HighBit | the offset of a name
    std::uint32_t Data;  // HighBit | a subdirectory's offset, or a data entry's
};
static_assert(sizeof(ResourceEntry) == 8, "resource directory entry");

struct ResourceDataEntry {
    std::uint32_t Rva;
    std::uint32_t Size;
    std::uint32_t CodePage;
    std::uint32_t Reserved;
};
static_assert(sizeof(ResourceDataEntry) == 16, "resource data entry");

struct FixedFileInfo {
    std::uint32_t Signature;  // 0xFEEF04BD
    std::uint32_t StructVersion;
    std::uint32_t FileVersionMs;
    std::uint32_t FileVersionLs;
    std::uint32_t ProductVersionMs;
    std::uint32_t ProductVersionLs;
    std::uint32_t FileFlagsMask;
    std::uint32_t FileFlags;
    std::uint32_t FileOs;
    std::uint32_t FileType;
    std::uint32_t FileSubtype;
    std::uint32_t FileDateMs;
    std::uint32_t FileDateLs;
};
static_assert(sizeof(FixedFileInfo) == 52 && offsetof(FixedFileInfo, ProductVersionLs) == 20, "VS_FIXEDFILEINFO");
constexpr std::uint32_t FixedSignature = 0xFEEF04BDu;

// VS_VERSIONINFO: its length, its value's length and its type, then its key
// in UTF-16, then the fixed info at the next 32-bit boundary.
struct VersionBlockHeader {
    std::uint16_t Length;
    std::uint16_t ValueLength;
    std::uint16_t Type;
};
static_assert(sizeof(VersionBlockHeader) == 6, "VS_VERSIONINFO header");
constexpr char VersionKey[] = "VS_VERSION_INFO";  // with its NUL: 16 UTF-16 units
constexpr std::uint32_t KeyOffset = sizeof(VersionBlockHeader);
constexpr std::uint32_t FixedOffset = (KeyOffset + 2 * sizeof VersionKey + 3) & ~3u;

FourPartVersion Split(std::uint32_t high, std::uint32_t low)
{
    return {static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high & 0xFFFF),
            static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low & 0xFFFF)};
}

// Reads a record offset bytes into the resource directory at base.
template <class Record>
Failure ReadAt(const PeImage& image, std::uint32_t base, std::uint32_t offset, Record* record, const char* what)
{
    const std::uint64_t rva = std::uint64_t{base} + offset;
    if (rva > 0xFFFFFFFFu || !ReadRecordAtRva(image, static_cast<std::uint32_t>(rva), record)) {
        return MakeError(ErrorKind::Truncated, std::string(what) + " at resource offset " + std::to_string(offset) +
                                                   " lies outside the image's sections");
    }
    return std::nullopt;
}

// The entry of the directory at offset whose id is id, or with id 0 its
// first entry of any name; an error when there is none.
Expected<ResourceEntry> FindEntry(const PeImage& image, std::uint32_t base, std::uint32_t offset, std::uint32_t id,
                                  const char* what)
{
    ResourceDirectoryHeader header;
    if (Failure failure = ReadAt(image, base, offset, &header, "a resource directory")) {
        return *failure;
    }
    const std::uint32_t count = std::uint32_t{header.NamedEntries} + header.IdEntries;
    const std::uint32_t first = id == 0 ? 0 : header.NamedEntries;
    for (std::uint32_t i = first; i < count; ++i) {
        ResourceEntry entry;
        const std::uint64_t at = std::uint64_t{offset} + sizeof header + std::uint64_t{i} * sizeof entry;
        if (at > 0xFFFFFFFFu) {
            return MakeError(ErrorKind::Corrupt, "a resource directory's entries pass the address space");
        }
        if (Failure failure = ReadAt(image, base, static_cast<std::uint32_t>(at), &entry, "a resource entry")) {
            return *failure;
        }
        if (id == 0 || ((entry.Name & HighBit) == 0 && entry.Name == id)) {
            return entry;
        }
    }
    return MakeError(ErrorKind::Unsupported, std::string("no ") + what);
}

// The version block's fixed info, from the block's data entry.
Expected<FixedVersionInfo> ReadBlock(const PeImage& image, const ResourceDataEntry& data)
{
    VersionBlockHeader header;
    FixedFileInfo fixed;
    const std::uint64_t end = std::uint64_t{data.Rva} + data.Size;
    if (data.Size < FixedOffset + sizeof fixed || end > 0xFFFFFFFFu) {
        return MakeError(ErrorKind::Corrupt, "the version resource is " + std::to_string(data.Size) +
                                                 " bytes long, too short for VS_VERSIONINFO");
    }
    std::uint32_t offset;
    const std::uint8_t* bytes;
    if (!RvaToOffset(image, data.Rva, data.Size, &offset) || !ReadBytes(image.File, offset, data.Size, &bytes) ||
        !ReadRecord(image.File, offset, &header) || !ReadRecord(image.File, offset + FixedOffset, &fixed)) {
        return MakeError(ErrorKind::Truncated, "the version resource lies outside the image's sections");
    }
    for (std::uint32_t i = 0; i < sizeof VersionKey; ++i) {
        const std::uint8_t* unit = bytes + KeyOffset + 2 * i;
        if (unit[0] != static_cast<std::uint8_t>(VersionKey[i]) || unit[1] != 0) {
            return MakeError(ErrorKind::Corrupt, "the version resource is not keyed VS_VERSION_INFO");
        }
    }
    if (header.ValueLength < sizeof fixed || fixed.Signature != FixedSignature) {
        return MakeError(ErrorKind::Corrupt, "the version resource holds no VS_FIXEDFILEINFO");
    }
    return FixedVersionInfo{Split(fixed.FileVersionMs, fixed.FileVersionLs),
                            Split(fixed.ProductVersionMs, fixed.ProductVersionLs)};
}

}  // namespace

std::string VersionText(const FourPartVersion& version)
{
    return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." + std::to_string(version.Build) +
           "." + std::to_string(version.Revision);
}

Expected<FixedVersionInfo> ReadVersionResource(const PeImage& image)
{
    const DataDirectory directory = DirectoryOf(image, ResourceDirectory);
    if (directory.Address == 0 || directory.Size == 0) {
        return MakeError(ErrorKind::Unsupported, "no resource directory, so no version resource");
    }
    // Type, then name, then language: the first of each below RT_VERSION.
    std::uint32_t offset = 0;
    const std::uint32_t ids[] = {ResourceTypeVersion, 0, 0};
    const char* levels[] = {"version resource", "version resource name", "version resource language"};
    for (int level = 0; level < 3; ++level) {
        Expected<ResourceEntry> entry = FindEntry(image, directory.Address, offset, ids[level], levels[level]);
        if (!entry) {
            return Context(entry.TakeError(), "resources");
        }
        const bool subdirectory = (entry->Data & HighBit) != 0;
        if (subdirectory != (level < 2)) {
            return MakeError(ErrorKind::Corrupt, std::string("resources: the ") + levels[level] +
                                                     (subdirectory ? " has a directory where its data should be"
                                                                   : " has data where a directory should be"));
        }
        offset = entry->Data & ~HighBit;
    }
    ResourceDataEntry data;
    if (Failure failure = ReadAt(image, directory.Address, offset, &data, "the version resource's data entry")) {
        return Context(*failure, "resources");
    }
    Expected<FixedVersionInfo> info = ReadBlock(image, data);
    if (!info) {
        return Context(info.TakeError(), "resources");
    }
    return info;
}

}  // namespace rebind
