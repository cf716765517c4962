// SPDX-License-Identifier: MIT
// The image model on any bytes: the reader must not crash or read out of
// bounds (the sanitizers), and a model it accepts must keep the promises
// the rest of the tool builds on: every section's raw data, every name
// offset, forwarder string, debug entry and tail range inside the file,
// every import address table inside the image, and every exported name
// pointing at a slot of the address table. Every field
// is read, so that what a later stage would touch is touched here.
#include "fuzz_support.h"
#include "image_mutator.h"

namespace {

void Expect(bool ok, const std::string& what)
{
    if (!ok) {
        fuzz::Fail("model", what);
    }
}

// Folds a value into the sum, so that no read is optimised away.
std::uint64_t sum = 0;
template <class Value>
void Touch(const Value& value)
{
    sum = sum * 31 + static_cast<std::uint64_t>(value);
}
void Touch(const std::string& text)
{
    for (const char c : text) {
        Touch(static_cast<unsigned char>(c));
    }
}

void TouchThunks(const std::vector<rebind::Thunk>& thunks)
{
    for (const rebind::Thunk& t : thunks) {
        Touch(t.Value);
        Touch(t.ByOrdinal);
        Touch(t.Ordinal);
        Touch(t.Hint);
        Touch(t.Name);
        Touch(t.Function);
        Expect(t.Function == rebind::FunctionIndex(t.Name) || t.ByOrdinal, "a thunk's function is not its name's");
    }
}

void CheckHeaders(const rebind::PeImage& image, std::size_t size)
{
    Touch(image.FileHeaderOffset);
    Touch(image.Coff.Machine);
    Touch(image.Coff.NumberOfSections);
    Touch(image.Optional.ImageBase);
    Touch(image.Optional.SizeOfHeaders);
    Touch(image.DirectoryCount);
    Expect(image.DirectoryCount <= rebind::MaxDirectories, "more data directories than there are");
    for (std::uint32_t i = 0; i < image.DirectoryCount; ++i) {
        Touch(image.Directories[i].Address);
        Touch(image.Directories[i].Size);
    }
    Expect(image.SectionDataEnd <= size, "the sections' data ends past the file");
    Expect(image.Sections.size() == image.Coff.NumberOfSections, "a section lost or added");
    for (const rebind::Section& s : image.Sections) {
        Touch(s.Name);
        Touch(s.HeaderOffset);
        Touch(s.Header.VirtualAddress);
        Touch(s.Header.VirtualSize);
        Expect(static_cast<std::uint64_t>(s.Header.PointerToRawData) + s.Header.SizeOfRawData <= size ||
                   s.Header.SizeOfRawData == 0,
               "a section's raw data runs past the file");
        Expect(static_cast<std::uint64_t>(s.HeaderOffset) + sizeof(rebind::SectionHeader) <= size,
               "a section header past the file");
    }
}

void CheckExports(const rebind::ImageModel& m)
{
    const rebind::ExportTable& e = m.Exports;
    Touch(e.Present);
    Touch(e.Complete);
    Touch(e.Base);
    for (const rebind::ExportedFunction& f : e.Functions) {
        Touch(f.Rva);
        Touch(f.Forwarded);
        Touch(f.Target);
        Expect(f.Forwarded || f.Target.empty(), "a target on an export that is no forwarder");
    }
    for (const auto& [name, index] : e.Names) {
        Touch(name);
        Expect(index < e.Functions.size(), "an exported name past the address table: " + name);
    }
    for (const rebind::Forwarder& f : m.Forwarders) {
        Touch(f.Dll);
        Touch(f.Target);
        Expect(f.Function >= 0 && f.Function < rebind::KeyedFunctionCount, "a forwarder of none of the four");
        Expect(f.DllOffset < m.Headers.File.Size, "a forwarder string past the file");
        Expect(f.Target.compare(0, f.Dll.size(), f.Dll) == 0, "a forwarder's DLL is not its target's start");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    rebind::ImageModel m;
    std::string error;
    if (!fuzz::ReadModel(fuzz::View(data, size), &m, &error)) {
        Expect(!error.empty(), "a refusal without a reason");
        return 0;
    }
    CheckHeaders(m.Headers, size);
    for (const rebind::ImportedDll& d : m.Imports) {
        Touch(d.Dll);
        Touch(d.Record.AddressTable);
        Touch(d.Record.NameTable);
        Touch(d.Record.TimeDateStamp);
        TouchThunks(d.Thunks);
        Expect(d.Record.AddressTable + rebind::TableEntrySize * static_cast<std::uint64_t>(d.Thunks.size()) <=
                   m.Headers.Optional.SizeOfImage,
               "an import address table past the image");
    }
    for (const rebind::DelayLoadedDll& d : m.DelayImports) {
        Touch(d.Dll);
        TouchThunks(d.Thunks);
    }
    CheckExports(m);
    for (const std::uint32_t offset : m.NameOffsets) {
        Expect(offset < size, "a name offset past the file");
    }
    Touch(m.Bound);
    Touch(m.ThunkCount);
    Touch(m.Symbols.Present);
    Touch(m.Symbols.Problem ? m.Symbols.Problem->Text : std::string());
    if (m.Symbols.Present && !m.Symbols.Problem) {
        Expect(m.Symbols.Begin <= m.Symbols.End && m.Symbols.End <= size, "the symbol table past the file");
    }
    Touch(m.Debug.Problem ? m.Debug.Problem->Text : std::string());
    for (const rebind::DebugEntry& e : m.Debug.Entries) {
        Touch(e.Offset);
        Touch(e.Entry.Type);
        Expect(static_cast<std::uint64_t>(e.Offset) + sizeof(rebind::DebugDirectoryEntry) <= size,
               "a debug entry past the file");
        Expect(e.Entry.PointerToRawData == 0 ||
                   static_cast<std::uint64_t>(e.Entry.PointerToRawData) + e.Entry.SizeOfData <= size,
               "debug data past the file");
    }
    Touch(rebind::IsDllImage(m));
    return sum == 42 ? 0 : 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    return fuzz::MutateImage(data, size, maxSize, seed);
}
