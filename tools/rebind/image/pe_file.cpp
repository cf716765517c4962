// SPDX-License-Identifier: MIT
#include "image/pe_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rebind {

bool ReadBytes(const ByteView& view, std::uint64_t offset, std::uint64_t length, const std::uint8_t** bytes)
{
    if (offset > view.Size || length > view.Size - offset) {
        return false;
    }
    *bytes = view.Data + offset;
    return true;
}

bool ReadCString(const ByteView& view, std::uint64_t offset, std::size_t maxLength, std::string* value)
{
    value->clear();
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

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

namespace {

bool IsPowerOfTwo(std::uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The longest section name the string table may give.
constexpr std::size_t MaxSectionName = 256;

// The section's name as the linker wrote it: a name longer than eight
// characters is "/N", the offset of the real one in the COFF string table,
// which follows the symbols. "/N" itself when the table cannot be read.
std::string SectionName(const ByteView& file, const FileHeader& coff, const SectionHeader& header)
{
    std::string name(header.Name, strnlen(header.Name, sizeof header.Name));
    if (name.size() < 2 || name[0] != '/' || coff.PointerToSymbolTable == 0 ||
        name.find_first_not_of("0123456789", 1) != std::string::npos) {
        return name;
    }
    const std::uint64_t strings = static_cast<std::uint64_t>(coff.PointerToSymbolTable) +
                                  static_cast<std::uint64_t>(coff.NumberOfSymbols) * CoffSymbolSize;
    const std::uint64_t at = std::strtoull(name.c_str() + 1, nullptr, 10);
    std::uint32_t stringsSize;
    std::string longName;
    if (!ReadRecord(file, strings, &stringsSize) || at < sizeof stringsSize || at >= stringsSize ||
        !ReadCString(file, strings + at, MaxSectionName, &longName) || longName.empty() ||
        at + longName.size() >= stringsSize) {
        return name;
    }
    return longName;
}

}  // namespace

Error Truncated(const std::string& what, std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize)
{
    return TruncatedError("the file has " + std::to_string(fileSize) + (fileSize == 1 ? " byte" : " bytes") +
                          ", too few for " + what + " (" + std::to_string(length) + " bytes at offset " + Hex(offset) +
                          ")");
}

namespace {

// The headers up to the section table, into *image (whose File is set): a
// field read past the end is truncation; one read whole but wrong is not an
// image, or a corrupt one.
Failure ParseHeaders(PeImage* out)
{
    PeImage& image = *out;
    const ByteView& file = image.File;
    auto truncated = [&](const std::string& what, std::uint64_t offset, std::uint64_t length) {
        return Truncated(what, offset, length, file.Size);
    };
    std::uint16_t mz;
    if (!ReadRecord(file, 0, &mz) || mz != ('M' | 'Z' << 8)) {
        return UnsupportedError(file.Size == 0 ? "not a PE image (an empty file)" : "not a PE image (no MZ header)");
    }
    DosHeader dos;
    if (!ReadRecord(file, 0, &dos)) {
        return truncated("the MS-DOS header", 0, sizeof dos);
    }
    const std::uint8_t* signature;
    if (!ReadBytes(file, dos.NewHeaderOffset, 4, &signature)) {
        return truncated("the PE signature", dos.NewHeaderOffset, 4);
    }
    if (std::memcmp(signature, "PE\0\0", 4) != 0) {
        return UnsupportedError("not a PE image (no PE signature)");
    }
    image.FileHeaderOffset = dos.NewHeaderOffset + 4;
    FileHeader& coff = image.Coff;
    if (!ReadRecord(file, image.FileHeaderOffset, &coff)) {
        return truncated("the COFF header", image.FileHeaderOffset, sizeof coff);
    }
    image.OptionalOffset = image.FileHeaderOffset + static_cast<std::uint32_t>(sizeof(FileHeader));
    // The magic first: a PE32+ header is another record, told apart by it.
    std::uint16_t magic;
    if (!ReadRecord(file, image.OptionalOffset + offsetof(OptionalHeader32, Magic), &magic)) {
        return truncated("the optional header", image.OptionalOffset, coff.SizeOfOptionalHeader);
    }
    if (magic == OptionalMagicPe32Plus || coff.Machine == MachineAmd64) {
        return UnsupportedError("a 64-bit (PE32+) image: tesmo.dll is for 32-bit processes only");
    }
    if (coff.Machine != MachineI386) {
        return UnsupportedError("not an i386 image");
    }
    if (magic != OptionalMagicPe32) {
        return CorruptError("the optional header is not PE32");
    }
    OptionalHeader32& optional = image.Optional;
    if (coff.SizeOfOptionalHeader < sizeof(OptionalHeader32)) {
        return CorruptError("the optional header's size, " + std::to_string(coff.SizeOfOptionalHeader) +
                            " bytes, is less than a PE32 header's " + std::to_string(sizeof(OptionalHeader32)));
    }
    if (!ReadRecord(file, image.OptionalOffset, &optional)) {
        return truncated("the optional header", image.OptionalOffset, coff.SizeOfOptionalHeader);
    }
    if (!IsPowerOfTwo(optional.FileAlignment) || optional.FileAlignment > 0x10000 ||
        !IsPowerOfTwo(optional.SectionAlignment) || optional.SectionAlignment < optional.FileAlignment) {
        return CorruptError("bad section or file alignment");
    }
    // Only the directories that fit the optional header count.
    const std::uint32_t fitting = (coff.SizeOfOptionalHeader - static_cast<std::uint32_t>(sizeof(OptionalHeader32))) /
                                  static_cast<std::uint32_t>(sizeof(DataDirectory));
    image.DirectoryCount = std::min(optional.NumberOfRvaAndSizes, fitting);
    if (image.DirectoryCount > MaxDirectories) {
        image.DirectoryCount = MaxDirectories;
    }
    image.DirectoriesOffset = image.OptionalOffset + static_cast<std::uint32_t>(sizeof(OptionalHeader32));
    for (std::uint32_t i = 0; i < image.DirectoryCount; ++i) {
        if (!ReadRecord(file, image.DirectoriesOffset + sizeof(DataDirectory) * i, &image.Directories[i])) {
            return truncated("the data directories", image.DirectoriesOffset,
                             sizeof(DataDirectory) * image.DirectoryCount);
        }
    }
    image.SectionTableOffset = image.OptionalOffset + coff.SizeOfOptionalHeader;
    return std::nullopt;
}

// The section table and where each section's data lies, into *image, whose
// headers ParseHeaders has read.
Failure ParseSections(PeImage* out)
{
    PeImage& image = *out;
    const ByteView& file = image.File;
    const FileHeader& coff = image.Coff;
    const OptionalHeader32& optional = image.Optional;
    auto truncated = [&](const std::string& what, std::uint64_t offset, std::uint64_t length) {
        return Truncated(what, offset, length, file.Size);
    };
    if (coff.NumberOfSections == 0 || coff.NumberOfSections > MaxSections) {
        return CorruptError("an absurd number of sections");
    }
    const std::uint64_t tableSize = sizeof(SectionHeader) * coff.NumberOfSections;
    const std::uint64_t tableEnd = image.SectionTableOffset + tableSize;
    const std::uint8_t* table;
    if (!ReadBytes(file, image.SectionTableOffset, tableSize, &table)) {
        return truncated("the section table", image.SectionTableOffset, tableSize);
    }
    if (tableEnd > optional.SizeOfHeaders) {
        return CorruptError("the headers' size does not hold the section table");
    }
    if (optional.SizeOfHeaders > file.Size) {
        return truncated("the headers", 0, optional.SizeOfHeaders);
    }
    std::uint64_t previousEnd = 0;
    for (std::uint32_t i = 0; i < coff.NumberOfSections; ++i) {
        Section s;
        s.HeaderOffset = image.SectionTableOffset + static_cast<std::uint32_t>(sizeof(SectionHeader)) * i;
        if (!ReadRecord(file, s.HeaderOffset, &s.Header)) {
            return truncated("the section table", image.SectionTableOffset, tableSize);
        }
        const SectionHeader& h = s.Header;
        s.Name = SectionName(file, coff, h);
        if (h.SizeOfRawData != 0) {
            const std::uint8_t* raw;
            const std::uint64_t end = static_cast<std::uint64_t>(h.PointerToRawData) + h.SizeOfRawData;
            if (end > 0xFFFFFFFFu) {
                return CorruptError("the data of section " + s.Name + " lies past any file's end");
            }
            if (!ReadBytes(file, h.PointerToRawData, h.SizeOfRawData, &raw)) {
                return truncated("the data of section " + s.Name, h.PointerToRawData, h.SizeOfRawData);
            }
            if (h.PointerToRawData < optional.SizeOfHeaders) {
                return CorruptError("the data of section " + s.Name + " overlaps the headers");
            }
            if (end > image.SectionDataEnd) {
                image.SectionDataEnd = static_cast<std::uint32_t>(end);
            }
        }
        const std::uint64_t extent = SectionExtent(h);
        if (h.VirtualAddress < previousEnd || h.VirtualAddress < optional.SizeOfHeaders ||
            static_cast<std::uint64_t>(h.VirtualAddress) + extent > 0x80000000u) {
            return CorruptError("section " + s.Name + " is out of address order or overlaps another");
        }
        previousEnd = AlignUp(h.VirtualAddress + extent, optional.SectionAlignment);
        image.Sections.push_back(s);
    }
    if (image.SectionDataEnd < optional.SizeOfHeaders) {
        image.SectionDataEnd = optional.SizeOfHeaders;
    }
    if (previousEnd > optional.SizeOfImage) {
        return CorruptError("the sections reach past the image's size");
    }
    return std::nullopt;
}

}  // namespace

Expected<PeImage> ParseImage(const ByteView& file)
{
    PeImage image;
    image.File = file;
    for (Failure (*parse)(PeImage*) : {ParseHeaders, ParseSections}) {
        if (Failure failed = parse(&image)) {
            return *failed;
        }
    }
    return image;
}

DataDirectory DirectoryOf(const PeImage& image, Directory index)
{
    const auto at = static_cast<std::uint32_t>(index);
    return at < image.DirectoryCount ? image.Directories[at] : DataDirectory();
}

std::uint32_t DirectoryOffset(const PeImage& image, Directory index)
{
    return image.DirectoriesOffset +
           static_cast<std::uint32_t>(sizeof(DataDirectory)) * static_cast<std::uint32_t>(index);
}

std::uint32_t SectionExtent(const SectionHeader& header)
{
    return header.VirtualSize != 0 ? header.VirtualSize : header.SizeOfRawData;
}

const Section* SectionAt(const PeImage& image, std::uint32_t rva)
{
    for (const Section& s : image.Sections) {
        if (rva >= s.Header.VirtualAddress && rva - s.Header.VirtualAddress < SectionExtent(s.Header)) {
            return &s;
        }
    }
    return nullptr;
}

bool MappedRange(const PeImage& image, std::uint32_t rva, std::uint32_t* offset, std::uint32_t* available)
{
    const std::uint32_t sizeOfHeaders = image.Optional.SizeOfHeaders;
    if (rva < sizeOfHeaders) {
        *offset = rva;
        *available = sizeOfHeaders - rva;
        return true;
    }
    const Section* s = SectionAt(image, rva);
    if (s == nullptr) {
        return false;
    }
    // Only what the file holds: the raw data, within the virtual size when
    // that is the smaller (the rest of the raw data is not mapped).
    const SectionHeader& h = s->Header;
    std::uint32_t mapped = h.SizeOfRawData;
    if (h.VirtualSize != 0 && h.VirtualSize < mapped) {
        mapped = h.VirtualSize;
    }
    const std::uint32_t into = rva - h.VirtualAddress;
    if (into >= mapped) {
        return false;
    }
    *offset = h.PointerToRawData + into;
    *available = mapped - into;
    return true;
}

bool RvaToOffset(const PeImage& image, std::uint32_t rva, std::uint32_t length, std::uint32_t* offset)
{
    std::uint32_t available;
    return MappedRange(image, rva, offset, &available) && length <= available;
}

bool ElementOffset(const PeImage& image, std::uint32_t rva, std::uint32_t index, std::uint32_t size,
                   std::uint32_t* offset)
{
    const std::uint64_t at = static_cast<std::uint64_t>(rva) + static_cast<std::uint64_t>(size) * index;
    return at <= 0xFFFFFFFFull && RvaToOffset(image, static_cast<std::uint32_t>(at), size, offset);
}

bool ZeroFilled(const PeImage& image, std::uint64_t rva, std::uint32_t length)
{
    const Section* s = rva <= 0xFFFFFFFFu ? SectionAt(image, static_cast<std::uint32_t>(rva)) : nullptr;
    if (s == nullptr) {
        return false;
    }
    const std::uint64_t into = rva - s->Header.VirtualAddress;
    return into >= s->Header.SizeOfRawData && into + length <= s->Header.VirtualSize;
}

bool ReadCStringAtRva(const PeImage& image, std::uint32_t rva, std::size_t maxLength, std::string* value)
{
    // The string must end inside the mapped range it starts in.
    std::uint32_t offset, available;
    const std::uint8_t* bytes;
    if (!MappedRange(image, rva, &offset, &available) || !ReadBytes(image.File, offset, available, &bytes)) {
        return false;
    }
    if (ReadCString(ByteView{bytes, available}, 0, maxLength, value)) {
        return true;
    }
    // A section's memory past its raw data is zero-filled up to its virtual
    // size: a string that runs to the end of the raw data ends there.
    const Section* s = SectionAt(image, rva);
    return s != nullptr && value->size() == available && available <= maxLength &&
           static_cast<std::uint64_t>(rva) + available <
               static_cast<std::uint64_t>(s->Header.VirtualAddress) + SectionExtent(s->Header);
}

std::uint32_t ImageChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksumOffset)
{
    const std::size_t size = bytes.size();
    auto byteAt = [&](std::size_t i) -> std::uint32_t {
        if (i >= size || (i >= checksumOffset && i - checksumOffset < 4)) {
            return 0;
        }
        return bytes[i];
    };
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; i += 2) {
        sum += byteAt(i) | byteAt(i + 1) << 8;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + size);
}

}  // namespace rebind
