// SPDX-License-Identifier: MIT
// Reading and writing 32-bit PE images. A file is untrusted input: every read
// of it goes through ReadBytes, which checks the range against the file and
// reports an error instead of reading past its end; nothing casts a pointer
// at an offset. Multi-byte fields are assembled byte by byte, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rebind {

// The bytes of a file, as read. Does not own them.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The one accessor: points *bytes at the length bytes at offset. False, and
// *bytes untouched, when any of them lies outside the view (overflow
// included).
bool ReadBytes(const ByteView& view, std::uint64_t offset, std::uint64_t length, const std::uint8_t** bytes);

// Built on ReadBytes; false when out of range.
bool ReadU16(const ByteView& view, std::uint64_t offset, std::uint16_t* value);
bool ReadU32(const ByteView& view, std::uint64_t offset, std::uint32_t* value);
// A NUL-terminated string of at most maxLength characters before its NUL;
// false when it runs off the view or is longer.
bool ReadCString(const ByteView& view, std::uint64_t offset, std::size_t maxLength, std::string* value);

// Writes into an output image; the caller sizes the buffer first, and a write
// outside it is a programming error that stops the tool (never a silent
// overrun).
void WriteU16(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint16_t value);
void WriteU32(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint32_t value);
void WriteBytes(std::vector<std::uint8_t>& out, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);

// Layout constants of the format.
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kDosNewHeaderOffsetField = 0x3C;  // e_lfanew
constexpr std::uint32_t kCoffHeaderSize = 20;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr std::uint32_t kPe32DirectoriesOffset = 96;  // in the optional header
constexpr std::uint32_t kCoffSymbolSize = 18;
// The loader's own limit on sections.
constexpr std::uint32_t kMaxSections = 96;

// Offsets of the optional header's fields that the rewrite reads or changes.
namespace optional_field {
constexpr std::uint32_t kMagic = 0;
constexpr std::uint32_t kImageBase = 28;
constexpr std::uint32_t kSectionAlignment = 32;
constexpr std::uint32_t kFileAlignment = 36;
constexpr std::uint32_t kSizeOfImage = 56;
constexpr std::uint32_t kSizeOfHeaders = 60;
constexpr std::uint32_t kCheckSum = 64;
constexpr std::uint32_t kNumberOfRvaAndSizes = 92;
}  // namespace optional_field

// Offsets of a section header's fields.
namespace section_field {
constexpr std::uint32_t kVirtualSize = 8;
constexpr std::uint32_t kVirtualAddress = 12;
constexpr std::uint32_t kSizeOfRawData = 16;
constexpr std::uint32_t kPointerToRawData = 20;
constexpr std::uint32_t kPointerToRelocations = 24;
constexpr std::uint32_t kPointerToLinenumbers = 28;
constexpr std::uint32_t kCharacteristics = 36;
}  // namespace section_field

constexpr std::uint32_t kSectionDiscardable = 0x02000000;

// Data directory indices.
enum Directory : std::uint32_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kSecurityDirectory = 4,  // a file offset, not an address
    kDebugDirectory = 6,
    kBoundImportDirectory = 11,
    kIatDirectory = 12,
    kDelayImportDirectory = 13,
    kDirectoryCount = 16,
};

struct Section {
    std::string name;
    std::uint32_t headerOffset = 0;  // of its section header in the file
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPointer = 0;
    std::uint32_t characteristics = 0;
};

struct DataDirectory {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// What ParseImage learnt of an image's headers; every offset and address in
// it has been checked against the file.
struct PeImage {
    ByteView file;
    std::uint32_t coffOffset = 0;      // of the COFF header, after "PE\0\0"
    std::uint32_t optionalOffset = 0;  // of the optional header
    std::uint16_t sectionCount = 0;
    std::uint32_t symbolTablePointer = 0;
    std::uint32_t symbolCount = 0;
    std::uint32_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t directoryCount = 0;     // NumberOfRvaAndSizes, at most 16
    std::uint32_t directoriesOffset = 0;  // of data directory 0 in the file
    DataDirectory directories[kDirectoryCount] = {};
    std::uint32_t sectionTableOffset = 0;
    std::vector<Section> sections;     // as in the section table
    std::uint32_t sectionDataEnd = 0;  // the end of the furthest section's raw data
};

// Reads and checks the headers: "MZ", "PE\0\0", i386, PE32, sane alignments,
// a section table inside the headers, every section's raw data inside the
// file, sections in address order without overlap. False with *error saying
// what is wrong otherwise (a 64-bit image is told so).
bool ParseImage(const ByteView& file, PeImage* image, std::string* error);

// The file offset of rva and how many bytes from there the file holds in the
// same mapped range (the headers or one section's raw data). False when rva
// maps to no byte of the file.
bool MappedRange(const PeImage& image, std::uint32_t rva, std::uint32_t* offset, std::uint32_t* available);

// The file offset of the length bytes at rva, when all of them lie in one
// section's raw data (or in the headers). False otherwise.
bool RvaToOffset(const PeImage& image, std::uint32_t rva, std::uint32_t length, std::uint32_t* offset);

// Reads through an address: RvaToOffset, then the accessor.
bool ReadU16AtRva(const PeImage& image, std::uint32_t rva, std::uint16_t* value);
bool ReadU32AtRva(const PeImage& image, std::uint32_t rva, std::uint32_t* value);
bool ReadCStringAtRva(const PeImage& image, std::uint32_t rva, std::size_t maxLength, std::string* value);

// The section whose virtual range holds rva, or null.
const Section* SectionAt(const PeImage& image, std::uint32_t rva);

// The PE checksum of bytes, whose field at checksumOffset counts as zero.
std::uint32_t ImageChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksumOffset);

// value rounded up to a multiple of alignment (a power of two).
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment);

}  // namespace rebind
