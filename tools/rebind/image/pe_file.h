// SPDX-License-Identifier: MIT
// Reading and writing 32-bit PE images. A file is untrusted input: every read
// of it goes through ReadBytes, which checks the range against the file and
// reports an error instead of reading past its end; records are copied out
// whole through it (ReadRecord), never cast at an offset. Every write into an
// output image goes through WriteBytes likewise.
#pragma once

#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace rebind {

// The on-disk records the tool reads and writes, field for field as the
// format lays them out: little-endian, packed by their own alignment (no
// field needs padding before it). The asserts after each pin it.

// The MS-DOS stub's header: only its signature and the offset of "PE\0\0".
struct DosHeader {
    std::uint16_t Magic;  // "MZ"
    std::uint16_t Unused[29];
    std::uint32_t NewHeaderOffset;
};
static_assert(sizeof(DosHeader) == 64 && offsetof(DosHeader, NewHeaderOffset) == 0x3C, "DOS header");

// The COFF file header, after "PE\0\0".
struct FileHeader {
    std::uint16_t Machine;
    std::uint16_t NumberOfSections;
    std::uint32_t TimeDateStamp;
    std::uint32_t PointerToSymbolTable;
    std::uint32_t NumberOfSymbols;
    std::uint16_t SizeOfOptionalHeader;
    std::uint16_t Characteristics;
};
static_assert(sizeof(FileHeader) == 20 && offsetof(FileHeader, NumberOfSections) == 2 &&
                  offsetof(FileHeader, PointerToSymbolTable) == 8 && offsetof(FileHeader, NumberOfSymbols) == 12 &&
                  offsetof(FileHeader, SizeOfOptionalHeader) == 16,
              "COFF file header");

// The PE32 optional header up to its data directories, which follow it.
struct OptionalHeader32 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion;
    std::uint8_t MinorLinkerVersion;
    std::uint32_t SizeOfCode;
    std::uint32_t SizeOfInitializedData;
    std::uint32_t SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint;
    std::uint32_t BaseOfCode;
    std::uint32_t BaseOfData;
    std::uint32_t ImageBase;
    std::uint32_t SectionAlignment;
    std::uint32_t FileAlignment;
    std::uint16_t MajorOperatingSystemVersion;
    std::uint16_t MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion;
    std::uint16_t MinorImageVersion;
    std::uint16_t MajorSubsystemVersion;
    std::uint16_t MinorSubsystemVersion;
    std::uint32_t Win32VersionValue;
    std::uint32_t SizeOfImage;
    std::uint32_t SizeOfHeaders;
    std::uint32_t CheckSum;
    std::uint16_t Subsystem;
    std::uint16_t DllCharacteristics;
    std::uint32_t SizeOfStackReserve;
    std::uint32_t SizeOfStackCommit;
    std::uint32_t SizeOfHeapReserve;
    std::uint32_t SizeOfHeapCommit;
    std::uint32_t LoaderFlags;
    std::uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OptionalHeader32) == 96 && offsetof(OptionalHeader32, ImageBase) == 28 &&
                  offsetof(OptionalHeader32, SectionAlignment) == 32 &&
                  offsetof(OptionalHeader32, FileAlignment) == 36 && offsetof(OptionalHeader32, SizeOfImage) == 56 &&
                  offsetof(OptionalHeader32, SizeOfHeaders) == 60 && offsetof(OptionalHeader32, CheckSum) == 64 &&
                  offsetof(OptionalHeader32, NumberOfRvaAndSizes) == 92,
              "PE32 optional header");

// One data directory: an address and a size (the security directory's
// address is a file offset).
struct DataDirectory {
    std::uint32_t Address;
    std::uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8 && offsetof(DataDirectory, Size) == 4, "data directory");

struct SectionHeader {
    char Name[8];  // NUL-padded, not terminated when 8 long
    std::uint32_t VirtualSize;
    std::uint32_t VirtualAddress;
    std::uint32_t SizeOfRawData;
    std::uint32_t PointerToRawData;
    std::uint32_t PointerToRelocations;
    std::uint32_t PointerToLinenumbers;
    std::uint16_t NumberOfRelocations;
    std::uint16_t NumberOfLinenumbers;
    std::uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40 && offsetof(SectionHeader, VirtualSize) == 8 &&
                  offsetof(SectionHeader, VirtualAddress) == 12 && offsetof(SectionHeader, SizeOfRawData) == 16 &&
                  offsetof(SectionHeader, PointerToRawData) == 20 &&
                  offsetof(SectionHeader, PointerToRelocations) == 24 &&
                  offsetof(SectionHeader, PointerToLinenumbers) == 28 && offsetof(SectionHeader, Characteristics) == 36,
              "section header");

// One entry of the import directory; a zero entry ends it.
struct ImportDescriptor {
    std::uint32_t NameTable;      // the hint/name or ordinal entries; 0 in old images
    std::uint32_t TimeDateStamp;  // not 0 when bound
    std::uint32_t ForwarderChain;
    std::uint32_t Name;          // of the DLL
    std::uint32_t AddressTable;  // what the loader fills
};
static_assert(sizeof(ImportDescriptor) == 20 && offsetof(ImportDescriptor, TimeDateStamp) == 4 &&
                  offsetof(ImportDescriptor, ForwarderChain) == 8 && offsetof(ImportDescriptor, Name) == 12 &&
                  offsetof(ImportDescriptor, AddressTable) == 16,
              "import descriptor");

// One entry of the delay-load directory. With Attributes bit 0 clear (old
// tables) its addresses are virtual addresses, not RVAs.
struct DelayLoadDescriptor {
    std::uint32_t Attributes;
    std::uint32_t Name;
    std::uint32_t ModuleHandle;
    std::uint32_t AddressTable;
    std::uint32_t NameTable;
    std::uint32_t BoundAddressTable;
    std::uint32_t UnloadAddressTable;
    std::uint32_t TimeDateStamp;
};
static_assert(sizeof(DelayLoadDescriptor) == 32 && offsetof(DelayLoadDescriptor, Name) == 4 &&
                  offsetof(DelayLoadDescriptor, NameTable) == 16 && offsetof(DelayLoadDescriptor, TimeDateStamp) == 28,
              "delay-load descriptor");

struct DebugDirectoryEntry {
    std::uint32_t Characteristics;
    std::uint32_t TimeDateStamp;
    std::uint16_t MajorVersion;
    std::uint16_t MinorVersion;
    std::uint32_t Type;
    std::uint32_t SizeOfData;
    std::uint32_t AddressOfRawData;
    std::uint32_t PointerToRawData;  // a file offset, 0 when not in the file
};
static_assert(sizeof(DebugDirectoryEntry) == 28 && offsetof(DebugDirectoryEntry, SizeOfData) == 16 &&
                  offsetof(DebugDirectoryEntry, PointerToRawData) == 24,
              "debug directory entry");

struct ExportDirectory {
    std::uint32_t Characteristics;
    std::uint32_t TimeDateStamp;
    std::uint16_t MajorVersion;
    std::uint16_t MinorVersion;
    std::uint32_t Name;
    std::uint32_t Base;
    std::uint32_t NumberOfFunctions;
    std::uint32_t NumberOfNames;
    std::uint32_t AddressOfFunctions;
    std::uint32_t AddressOfNames;
    std::uint32_t AddressOfNameOrdinals;
};
static_assert(sizeof(ExportDirectory) == 40 && offsetof(ExportDirectory, NumberOfFunctions) == 20 &&
                  offsetof(ExportDirectory, NumberOfNames) == 24 &&
                  offsetof(ExportDirectory, AddressOfFunctions) == 28 &&
                  offsetof(ExportDirectory, AddressOfNames) == 32,
              "export directory");

// A record is copied byte for byte: the format is little-endian, and so must
// the machine be (x86, as every host and target of this tool).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "tesmo-rebind reads records as the machine holds them: a little-endian machine only"
#endif

constexpr std::uint16_t MachineI386 = 0x14C;
constexpr std::uint16_t MachineAmd64 = 0x8664;
constexpr std::uint16_t OptionalMagicPe32 = 0x10B;
constexpr std::uint16_t OptionalMagicPe32Plus = 0x20B;
// A COFF symbol record: 18 bytes, which no struct of its fields is (its
// alignment pads it to 20); the tool only skips over the symbols.
constexpr std::uint32_t CoffSymbolSize = 18;
// An entry of a name or address table, an import's or an export's: one
// 32-bit value.
constexpr std::uint32_t TableEntrySize = sizeof(std::uint32_t);
// A hint/name entry: a 16-bit hint, then the NUL-terminated name.
constexpr std::uint32_t HintSize = sizeof(std::uint16_t);
constexpr std::uint32_t SectionDiscardable = 0x02000000;
// IMAGE_FILE_DLL of the COFF header's characteristics.
constexpr std::uint16_t FileDll = 0x2000;
// The loader's own limit on sections.
constexpr std::uint32_t MaxSections = 96;

// Data directory indices.
enum class Directory : std::uint32_t {
    Export = 0,
    Import = 1,
    Security = 4,  // a file offset, not an address
    Debug = 6,
    BoundImport = 11,
    DelayImport = 13,
};
// The most data directories an image has.
constexpr std::uint32_t MaxDirectories = 16;

// The bytes of a file, as read. Does not own them.
struct ByteView {
    const std::uint8_t* Data = nullptr;
    std::size_t Size = 0;
};

// The one accessor: points *bytes at the length bytes at offset. False, and
// *bytes untouched, when any of them lies outside the view (overflow
// included).
[[nodiscard]] bool ReadBytes(const ByteView& view, std::uint64_t offset, std::uint64_t length,
                             const std::uint8_t** bytes);

// Copies the record (or the one integer) at offset out through ReadBytes.
// False, and *record untouched, when the view does not hold all of it.
template <class Record>
[[nodiscard]] bool ReadRecord(const ByteView& view, std::uint64_t offset, Record* record)
{
    static_assert(std::is_trivially_copyable<Record>::value, "a record is plain bytes");
    const std::uint8_t* bytes;
    if (!ReadBytes(view, offset, sizeof(Record), &bytes)) {
        return false;
    }
    std::memcpy(record, bytes, sizeof(Record));
    return true;
}

// A NUL-terminated string of at most maxLength characters before its NUL;
// false when it runs off the view or is longer.
[[nodiscard]] bool ReadCString(const ByteView& view, std::uint64_t offset, std::size_t maxLength, std::string* value);

// The one writer into an output image; the caller sizes the buffer first, and
// a write outside it is a programming error that stops the tool (never a
// silent overrun).
void WriteBytes(std::vector<std::uint8_t>& out, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);

// Writes the record (or the one integer) at offset through WriteBytes.
template <class Record>
void WriteRecord(std::vector<std::uint8_t>& out, std::uint64_t offset, const Record& record)
{
    static_assert(std::is_trivially_copyable<Record>::value, "a record is plain bytes");
    std::uint8_t bytes[sizeof(Record)];
    std::memcpy(bytes, &record, sizeof(Record));
    WriteBytes(out, offset, bytes, sizeof bytes);
}

struct Section {
    SectionHeader Header;
    std::string Name;                // as the linker wrote it (a long one from the string table)
    std::uint32_t HeaderOffset = 0;  // of its section header in the file
};

// What ParseImage learnt of an image's headers; every offset and address in
// it has been checked against the file.
struct PeImage {
    ByteView File;
    std::uint32_t FileHeaderOffset = 0;  // after "PE\0\0"
    FileHeader Coff = {};
    std::uint32_t OptionalOffset = 0;  // of the optional header
    OptionalHeader32 Optional = {};
    std::uint32_t DirectoryCount = 0;     // NumberOfRvaAndSizes, at most 16 and as many as fit
    std::uint32_t DirectoriesOffset = 0;  // of data directory 0 in the file
    DataDirectory Directories[MaxDirectories] = {};
    std::uint32_t SectionTableOffset = 0;
    std::vector<Section> Sections;     // as in the section table
    std::uint32_t SectionDataEnd = 0;  // the end of the furthest section's raw data
};

// Whether the image is a DLL (its COFF header says so), not a program.
inline bool IsDllImage(const PeImage& image)
{
    return (image.Coff.Characteristics & FileDll) != 0;
}

// Reads and checks the headers: "MZ", "PE\0\0", i386, PE32, sane alignments,
// a section table inside the headers, every section's raw data inside the
// file, sections in address order without overlap. Sections are named as the
// linker wrote them, a long name read from the COFF string table. The error
// otherwise: Truncated when a header or a section runs past the end of the
// file; Unsupported when it is no PE image, or not a 32-bit i386 one (a
// 64-bit image is told so); Corrupt when a field is wrong.
[[nodiscard]] Expected<PeImage> ParseImage(const ByteView& file);

// The error of what (length bytes at offset) running past the end of a file
// of fileSize bytes: Truncated, saying what was expected where.
Error Truncated(const std::string& what, std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize);

// The data directory at index, or a zero one when the image has fewer.
DataDirectory DirectoryOf(const PeImage& image, Directory index);

// The file offset of the data directory at index (which the image has).
std::uint32_t DirectoryOffset(const PeImage& image, Directory index);

// The file offset of rva and how many bytes from there the file holds in the
// same mapped range (the headers or one section's raw data). False when rva
// maps to no byte of the file.
[[nodiscard]] bool MappedRange(const PeImage& image, std::uint32_t rva, std::uint32_t* offset,
                               std::uint32_t* available);

// The file offset of the length bytes at rva, when all of them lie in one
// section's raw data (or in the headers). False otherwise.
[[nodiscard]] bool RvaToOffset(const PeImage& image, std::uint32_t rva, std::uint32_t length, std::uint32_t* offset);

// Reads through an address: RvaToOffset, then the accessor.
template <class Record>
[[nodiscard]] bool ReadRecordAtRva(const PeImage& image, std::uint32_t rva, Record* record)
{
    std::uint32_t offset;
    return RvaToOffset(image, rva, sizeof(Record), &offset) && ReadRecord(image.File, offset, record);
}

// The file offset of element index of an array of size-byte elements at
// rva; false also when its address passes the 32-bit address space (the
// sum is never taken in 32 bits, where it would wrap).
[[nodiscard]] bool ElementOffset(const PeImage& image, std::uint32_t rva, std::uint32_t index, std::uint32_t size,
                                 std::uint32_t* offset);

// Reads element index of an array of Record at rva, as ElementOffset finds it.
template <class Record>
[[nodiscard]] bool ReadElementAtRva(const PeImage& image, std::uint32_t rva, std::uint32_t index, Record* record)
{
    std::uint32_t offset;
    return ElementOffset(image, rva, index, sizeof(Record), &offset) && ReadRecord(image.File, offset, record);
}

// Whether the length bytes at rva lie wholly in a section's memory past its
// raw data, within its virtual size: bytes the loader fills with zeros,
// which no file holds.
[[nodiscard]] bool ZeroFilled(const PeImage& image, std::uint64_t rva, std::uint32_t length);

// Reads element index of an array of Record at rva as the loader sees it:
// from the file (ReadElementAtRva), or all zeros where it lies in a
// section's zero fill (ZeroFilled). False when it lies in neither.
template <class Record>
[[nodiscard]] bool ReadMappedElementAtRva(const PeImage& image, std::uint32_t rva, std::uint32_t index, Record* record)
{
    if (ReadElementAtRva(image, rva, index, record)) {
        return true;
    }
    if (!ZeroFilled(image, rva + static_cast<std::uint64_t>(sizeof(Record)) * index, sizeof(Record))) {
        return false;
    }
    *record = Record();
    return true;
}

// The NUL-terminated string at rva, of at most maxLength characters, within
// the mapped range it starts in; one that runs to the end of a section's raw
// data ends there when the section reaches further in memory (the loader's
// zero fill). False otherwise.
[[nodiscard]] bool ReadCStringAtRva(const PeImage& image, std::uint32_t rva, std::size_t maxLength, std::string* value);

// The section whose virtual range holds rva, or null.
const Section* SectionAt(const PeImage& image, std::uint32_t rva);

// How far a section reaches in memory from its address, as the loaders map
// it: its virtual size, or its raw size when the virtual size is 0 (raw data
// past a non-zero virtual size is not mapped).
std::uint32_t SectionExtent(const SectionHeader& header);

// The PE checksum of bytes, whose field at checksumOffset counts as zero.
std::uint32_t ImageChecksum(const std::vector<std::uint8_t>& bytes, std::uint32_t checksumOffset);

// value rounded up to a multiple of alignment (a power of two).
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment);

}  // namespace rebind
