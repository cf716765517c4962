// SPDX-License-Identifier: MIT
#include "pe_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rebind {

bool ReadBytes(const ByteView& view, std::uint64_t offset, std::uint64_t length, const std::uint8_t** bytes)
{
    if (offset > view.size || length > view.size - offset) {
        return false;
    }
    *bytes = view.data + offset;
    return true;
}

bool ReadU16(const ByteView& view, std::uint64_t offset, std::uint16_t* value)
{
    const std::uint8_t* p;
    if (!ReadBytes(view, offset, 2, &p)) {
        return false;
    }
    *value = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool ReadU32(const ByteView& view, std::uint64_t offset, std::uint32_t* value)
{
    const std::uint8_t* p;
    if (!ReadBytes(view, offset, 4, &p)) {
        return false;
    }
    *value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return true;
}

bool ReadCString(const ByteView& view, std::uint64_t offset, std::size_t maxLength, std::string* value)
{
    value->clear();
    // One turn more than maxLength, for the terminator: with a maxLength of 3, "abc" and its zero
    // byte are accepted and "abcd" is not. On failure *value keeps the characters read so far.
    for (std::size_t i = 0; i <= maxLength; ++i) {
        const std::uint8_t* p;
        if (!ReadBytes(view, offset + i, 1, &p)) {
            return false;
        }
        if (*p == 0) {
            return true;
        }
        value->push_back(static_cast<char>(*p));
    }
    return false;
}

namespace {

[[noreturn]] void WriteOutside(std::uint64_t offset, std::size_t length, std::size_t size)
{
    std::fprintf(stderr, "tesmo-rebind: internal error: a write of %zu bytes at %llu outside an image of %zu\n", length,
                 static_cast<unsigned long long>(offset), size);
    std::abort();
}

}  // namespace

void WriteBytes(std::vector<std::uint8_t>& out, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length)
{
    if (offset > out.size() || length > out.size() - offset) {
        WriteOutside(offset, length, out.size());
    }
    if (length != 0) {
        std::memcpy(out.data() + offset, bytes, length);
    }
}

void WriteU16(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint16_t value)
{
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    WriteBytes(out, offset, bytes, sizeof bytes);
}

void WriteU32(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint32_t value)
{
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    WriteBytes(out, offset, bytes, sizeof bytes);
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment)
{
    // alignment must be a power of two, or the mask does not clear just the low bits: 0x1234 to
    // 0x200 is 0x1433 with the low nine bits cleared, 0x1400. A multiple stays as it is.
    return (value + alignment - 1) & ~(alignment - 1);
}

namespace {

bool IsPowerOfTwo(std::uint32_t value)
{
    // value & (value - 1) drops the lowest bit set: 0x1000 leaves 0, 0x600 leaves 0x400. Zero
    // would pass that test, hence the first one.
    return value != 0 && (value & (value - 1)) == 0;
}

bool Fail(std::string* error, const char* message)
{
    *error = message;
    return false;
}

}  // namespace

bool ParseImage(const ByteView& file, PeImage* image, std::string* error)
{
    *image = PeImage();
    image->file = file;
    const std::uint8_t* mz;
    if (!ReadBytes(file, 0, kDosHeaderSize, &mz) || mz[0] != 'M' || mz[1] != 'Z') {
        return Fail(error, "not a PE image (no MZ header)");
    }
    std::uint32_t peOffset;
    const std::uint8_t* signature;
    if (!ReadU32(file, kDosNewHeaderOffsetField, &peOffset) || !ReadBytes(file, peOffset, 4, &signature) ||
        std::memcmp(signature, "PE\0\0", 4) != 0) {
        return Fail(error, "not a PE image (no PE signature)");
    }
    image->coffOffset = peOffset + 4;
    std::uint16_t machine, optionalSize;
    if (!ReadU16(file, image->coffOffset, &machine) || !ReadU16(file, image->coffOffset + 2, &image->sectionCount) ||
        !ReadU32(file, image->coffOffset + 8, &image->symbolTablePointer) ||
        !ReadU32(file, image->coffOffset + 12, &image->symbolCount) ||
        !ReadU16(file, image->coffOffset + 16, &optionalSize)) {
        return Fail(error, "truncated: the COFF header runs past the end of the file");
    }
    image->optionalOffset = image->coffOffset + kCoffHeaderSize;
    std::uint16_t magic;
    if (!ReadU16(file, image->optionalOffset + optional_field::kMagic, &magic)) {
        return Fail(error, "truncated: no optional header");
    }
    if (magic == kOptionalMagicPe32Plus || machine == kMachineAmd64) {
        return Fail(error, "a 64-bit (PE32+) image: tesmo.dll is for 32-bit processes only");
    }
    if (machine != kMachineI386) {
        return Fail(error, "not an i386 image");
    }
    if (magic != kOptionalMagicPe32) {
        return Fail(error, "corrupt: the optional header is not PE32");
    }
    const std::uint32_t o = image->optionalOffset;
    if (optionalSize < kPe32DirectoriesOffset || !ReadU32(file, o + optional_field::kImageBase, &image->imageBase) ||
        !ReadU32(file, o + optional_field::kSectionAlignment, &image->sectionAlignment) ||
        !ReadU32(file, o + optional_field::kFileAlignment, &image->fileAlignment) ||
        !ReadU32(file, o + optional_field::kSizeOfImage, &image->sizeOfImage) ||
        !ReadU32(file, o + optional_field::kSizeOfHeaders, &image->sizeOfHeaders) ||
        !ReadU32(file, o + optional_field::kNumberOfRvaAndSizes, &image->directoryCount)) {
        return Fail(error, "truncated: the optional header runs past the end of the file");
    }
    if (!IsPowerOfTwo(image->fileAlignment) || image->fileAlignment > 0x10000 ||
        !IsPowerOfTwo(image->sectionAlignment) || image->sectionAlignment < image->fileAlignment) {
        return Fail(error, "corrupt: bad section or file alignment");
    }
    // Only the directories that fit the optional header count.
    const std::uint32_t fitting = (optionalSize - kPe32DirectoriesOffset) / 8;
    if (image->directoryCount > fitting) {
        image->directoryCount = fitting;
    }
    if (image->directoryCount > kDirectoryCount) {
        image->directoryCount = kDirectoryCount;
    }
    image->directoriesOffset = o + kPe32DirectoriesOffset;
    for (std::uint32_t i = 0; i < image->directoryCount; ++i) {
        if (!ReadU32(file, image->directoriesOffset + 8 * i, &image->directories[i].address) ||
            !ReadU32(file, image->directoriesOffset + 8 * i + 4, &image->directories[i].size)) {
            return Fail(error, "truncated: the data directories run past the end of the file");
        }
    }
    image->sectionTableOffset = o + optionalSize;
    if (image->sectionCount == 0 || image->sectionCount > kMaxSections) {
        return Fail(error, "corrupt: an absurd number of sections");
    }
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(image->sectionTableOffset) +
                                   kSectionHeaderSize * image->sectionCount;
    const std::uint8_t* table;
    if (!ReadBytes(file, image->sectionTableOffset, tableEnd - image->sectionTableOffset, &table)) {
        return Fail(error, "truncated: the section table runs past the end of the file");
    }
    if (tableEnd > image->sizeOfHeaders || image->sizeOfHeaders > file.size) {
        return Fail(error, "corrupt: the headers' size does not hold the section table or the file does not hold it");
    }
    std::uint64_t previousEnd = 0;
    for (std::uint32_t i = 0; i < image->sectionCount; ++i) {
        Section s;
        s.headerOffset = image->sectionTableOffset + kSectionHeaderSize * i;
        const std::uint8_t* name = nullptr;
        if (!ReadBytes(file, s.headerOffset, 8, &name)) {
            return Fail(error, "truncated: the section table runs past the end of the file");
        }
        s.name.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 8));
        ReadU32(file, s.headerOffset + section_field::kVirtualSize, &s.virtualSize);
        ReadU32(file, s.headerOffset + section_field::kVirtualAddress, &s.virtualAddress);
        ReadU32(file, s.headerOffset + section_field::kSizeOfRawData, &s.rawSize);
        ReadU32(file, s.headerOffset + section_field::kPointerToRawData, &s.rawPointer);
        ReadU32(file, s.headerOffset + section_field::kCharacteristics, &s.characteristics);
        if (s.rawSize != 0) {
            const std::uint8_t* raw;
            if (!ReadBytes(file, s.rawPointer, s.rawSize, &raw)) {
                *error = "truncated or corrupt: the data of section " + s.name + " lies outside the file";
                return false;
            }
            if (s.rawPointer < image->sizeOfHeaders) {
                *error = "corrupt: the data of section " + s.name + " overlaps the headers";
                return false;
            }
            const std::uint64_t end = static_cast<std::uint64_t>(s.rawPointer) + s.rawSize;
            if (end > image->sectionDataEnd) {
                image->sectionDataEnd = static_cast<std::uint32_t>(end);
            }
        }
        const std::uint64_t extent = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
        if (s.virtualAddress < previousEnd || s.virtualAddress < image->sizeOfHeaders ||
            static_cast<std::uint64_t>(s.virtualAddress) + extent > 0x80000000u) {
            *error = "corrupt: section " + s.name + " is out of address order or overlaps another";
            return false;
        }
        previousEnd = AlignUp(s.virtualAddress + extent, image->sectionAlignment);
        image->sections.push_back(s);
    }
    if (image->sectionDataEnd < image->sizeOfHeaders) {
        image->sectionDataEnd = image->sizeOfHeaders;
    }
    if (previousEnd > image->sizeOfImage) {
        return Fail(error, "corrupt: the sections reach past the image's size");
    }
    return true;
}

const Section* SectionAt(const PeImage& image, std::uint32_t rva)
{
    for (const Section& s : image.sections) {
        const std::uint32_t extent = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
        if (rva >= s.virtualAddress && rva - s.virtualAddress < extent) {
            return &s;
        }
    }
    return nullptr;
}

bool MappedRange(const PeImage& image, std::uint32_t rva, std::uint32_t* offset, std::uint32_t* available)
{
    if (rva < image.sizeOfHeaders) {
        *offset = rva;
        *available = image.sizeOfHeaders - rva;
        return true;
    }
    const Section* s = SectionAt(image, rva);
    if (s == nullptr) {
        return false;
    }
    // Only what the file holds: the raw data, within the virtual size when
    // that is the smaller (the rest of the raw data is not mapped).
    std::uint32_t mapped = s->rawSize;
    if (s->virtualSize != 0 && s->virtualSize < mapped) {
        mapped = s->virtualSize;
    }
    const std::uint32_t into = rva - s->virtualAddress;
    if (into >= mapped) {
        return false;
    }
    *offset = s->rawPointer + into;
    *available = mapped - into;
    return true;
}

bool RvaToOffset(const PeImage& image, std::uint32_t rva, std::uint32_t length, std::uint32_t* offset)
{
    std::uint32_t available;
    return MappedRange(image, rva, offset, &available) && length <= available;
}

bool ReadU16AtRva(const PeImage& image, std::uint32_t rva, std::uint16_t* value)
{
    std::uint32_t offset;
    return RvaToOffset(image, rva, 2, &offset) && ReadU16(image.file, offset, value);
}

bool ReadU32AtRva(const PeImage& image, std::uint32_t rva, std::uint32_t* value)
{
    std::uint32_t offset;
    return RvaToOffset(image, rva, 4, &offset) && ReadU32(image.file, offset, value);
}

bool ReadCStringAtRva(const PeImage& image, std::uint32_t rva, std::size_t maxLength, std::string* value)
{
    // The string must end inside the mapped range it starts in.
    std::uint32_t offset, available;
    const std::uint8_t* bytes;
    if (!MappedRange(image, rva, &offset, &available) || !ReadBytes(image.file, offset, available, &bytes)) {
        return false;
    }
    ByteView range;
    range.data = bytes;
    range.size = available;
    return ReadCString(range, 0, maxLength, value);
}

std::uint32_t ImageChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksumOffset)
{
    const std::size_t size = bytes.size();
    auto byteAt = [&](std::size_t i) -> std::uint32_t {
        // The checksum's own four bytes count as zero, so the result does not depend on the value
        // stored there. Past the end is zero too, which completes the last word of an odd-sized
        // file.
        if (i >= size || (i >= checksumOffset && i - checksumOffset < 4)) {
            return 0;
        }
        return bytes[i];
    };
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; i += 2) {
        sum += byteAt(i) | byteAt(i + 1) << 8;
        // The carry is added back in, keeping the sum within 16 bits: 0xFFFF + 2 = 0x10001 becomes
        // 2.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The file's length goes on top of the 16-bit sum and is not folded in.
    return static_cast<std::uint32_t>(sum + size);
}

}  // namespace rebind
