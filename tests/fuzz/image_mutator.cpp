// SPDX-License-Identifier: MIT
#include "image_mutator.h"

#include "image/pe_file.h"

#include <cstring>
#include <random>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace fuzz {

namespace {

using rebind::ByteView;
using rebind::PeImage;

// How many entries of each table are offered: enough to reach the
// descriptors and thunks after the first, few enough to keep the choice fair.
constexpr std::uint32_t TableReach = 8;
// The resource directory's index among the data directories (the version
// resource's reader finds it there).
constexpr std::uint32_t ResourceDirectory = 2;

struct Fields {
    std::vector<std::uint32_t> Offsets;  // of 32-bit fields in the file
    std::vector<std::uint32_t> Values;   // addresses and sizes worth writing into them
};

void Add(Fields* f, std::uint64_t offset, std::size_t size)
{
    if (offset + 4 <= size) {
        f->Offsets.push_back(static_cast<std::uint32_t>(offset));
    }
}

// The fields of count records of recordSize bytes at rva, each fieldCount
// 32-bit fields from its start.
void AddTable(Fields* f, const PeImage& image, std::uint32_t rva, std::uint32_t recordSize, std::uint32_t fieldCount,
              std::size_t size)
{
    for (std::uint32_t i = 0; rva != 0 && i < TableReach; ++i) {
        std::uint32_t offset;
        if (!rebind::ElementOffset(image, rva, i, recordSize, &offset)) {
            return;
        }
        for (std::uint32_t k = 0; k < fieldCount; ++k) {
            Add(f, offset + 4u * k, size);
        }
    }
}

Fields Collect(const PeImage& image, const std::uint8_t* data, std::size_t size)
{
    Fields f;
    const std::uint32_t opt = image.OptionalOffset;
    for (const std::size_t field :
         {offsetof(rebind::OptionalHeader32, SizeOfImage), offsetof(rebind::OptionalHeader32, SizeOfHeaders),
          offsetof(rebind::OptionalHeader32, NumberOfRvaAndSizes)}) {
        Add(&f, opt + field, size);
    }
    Add(&f, image.FileHeaderOffset + offsetof(rebind::FileHeader, PointerToSymbolTable), size);
    Add(&f, image.FileHeaderOffset + offsetof(rebind::FileHeader, NumberOfSymbols), size);
    for (std::uint32_t i = 0; i < image.DirectoryCount; ++i) {
        Add(&f, image.DirectoriesOffset + 8u * i, size);
        Add(&f, image.DirectoriesOffset + 8u * i + 4, size);
    }
    f.Values = {0,
                1,
                0x7FFFFFFFu,
                0x80000000u,
                0xFFFFFFFFu,
                0xFFFFFFFCu,
                image.Optional.SizeOfImage,
                image.Optional.SizeOfImage - 4,
                image.Optional.SizeOfHeaders,
                static_cast<std::uint32_t>(size)};
    for (const rebind::Section& s : image.Sections) {
        for (std::uint32_t k = 2; k < 6; ++k) {
            Add(&f, s.HeaderOffset + 4 * k, size);  // VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
        }
        // A section's edges in memory and in the file, and just inside them.
        const std::uint32_t va = s.Header.VirtualAddress;
        for (const std::uint32_t edge : {va, va + s.Header.VirtualSize, va + s.Header.SizeOfRawData,
                                         s.Header.PointerToRawData + s.Header.SizeOfRawData}) {
            for (const std::uint32_t back : {0u, 1u, 2u, 4u}) {
                f.Values.push_back(edge - back);
            }
        }
    }
    using rebind::Directory;
    AddTable(&f, image, rebind::DirectoryOf(image, Directory::Import).Address, 20, 5, size);
    AddTable(&f, image, rebind::DirectoryOf(image, Directory::DelayImport).Address, 32, 8, size);
    AddTable(&f, image, rebind::DirectoryOf(image, Directory::Export).Address, 40, 10, size);
    AddTable(&f, image, rebind::DirectoryOf(image, Directory::Debug).Address, 28, 7, size);
    // The resource directory's header and first entries, as 32-bit fields.
    if (ResourceDirectory < image.DirectoryCount) {
        AddTable(&f, image, image.Directories[ResourceDirectory].Address, 8, 2, size);
    }
    // The values of the tables' fields, as addresses to point others at.
    const std::size_t headerFields = f.Offsets.size();
    for (std::size_t i = 0; i < headerFields; ++i) {
        std::uint32_t value;
        std::memcpy(&value, data + f.Offsets[i], 4);
        f.Values.push_back(value);
        // What a field points at: a name table's entries, an export table's.
        AddTable(&f, image, value, 4, 1, size);
    }
    return f;
}

}  // namespace

std::size_t MutateImage(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    std::minstd_rand random(seed);
    if (random() % 2 == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    const rebind::Expected<PeImage> image = rebind::ParseImage(ByteView{data, size});
    if (!image) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    const Fields f = Collect(*image, data, size);
    if (f.Offsets.empty()) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    // The image's view is of data: done with it before data changes.
    const std::uint32_t offset = f.Offsets[random() % f.Offsets.size()];
    std::uint32_t value;
    std::memcpy(&value, data + offset, 4);
    switch (random() % 3) {
    case 0: value = f.Values[random() % f.Values.size()]; break;
    case 1: value += static_cast<std::uint32_t>(random() % 9) - 4; break;
    default: value += static_cast<std::uint32_t>(random() % 2 == 0 ? 0x1000 : -0x1000); break;
    }
    std::memcpy(data + offset, &value, 4);
    return size;
}

}  // namespace fuzz
