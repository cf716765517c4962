// SPDX-License-Identifier: MIT
#include "rewrite/rebind_writer.h"

#include <cstring>

namespace rebind {

namespace {

constexpr std::uint32_t NewSectionCharacteristics = 0x40000040u;  // initialised data, readable
constexpr char NewSectionName[sizeof SectionHeader::Name] = {'.', 't', 'e', 's', 'm', 'o', 0, 0};

// Copies length bytes of file at from to out at to, read through the
// accessor; false when the file does not hold them.
bool Copy(const ByteView& file, std::uint64_t from, std::uint64_t length, std::vector<std::uint8_t>* out,
          std::uint64_t to)
{
    const std::uint8_t* bytes;
    if (!ReadBytes(file, from, length, &bytes)) {
        return false;
    }
    WriteBytes(*out, to, bytes, static_cast<std::size_t>(length));
    return true;
}

// A forwarder "ntdll.Name" becomes "tesmo.Name": the same length, in place.
void PatchForwarders(const RebindPlan& plan, const RebindLayout& l, std::vector<std::uint8_t>* out)
{
    for (const Forwarder* f : plan.Forwarders) {
        const std::string replacement = f->Dll.size() == 5 ? "tesmo" : "tesmo.dll";
        WriteBytes(*out, l.Moved(f->DllOffset), reinterpret_cast<const std::uint8_t*>(replacement.data()),
                   replacement.size());
    }
}

// The headers of a rewrite that adds a section: what must change, field by
// field, and nothing else (the checksum aside, set last).
void WriteHeaders(const ImageModel& model, const RebindPlan& plan, const RebindLayout& l,
                  std::vector<std::uint8_t>* out)
{
    const PeImage& image = model.Headers;
    std::vector<std::uint8_t>& o = *out;
    const std::uint32_t coff = image.FileHeaderOffset;
    const std::uint32_t opt = image.OptionalOffset;
    const DataDirectory bound = DirectoryOf(image, Directory::BoundImport);
    if (plan.DropBinding && bound.Address != 0) {
        if (static_cast<std::uint64_t>(bound.Address) + bound.Size <= image.Optional.SizeOfHeaders) {
            const std::vector<std::uint8_t> zeros(bound.Size, 0);
            WriteBytes(o, bound.Address, zeros.data(), zeros.size());
        }
        WriteRecord(o, DirectoryOffset(image, Directory::BoundImport), DataDirectory{});
    }
    if (plan.RemoveSignature) {
        WriteRecord(o, DirectoryOffset(image, Directory::Security), DataDirectory{});
    }
    WriteRecord(o, DirectoryOffset(image, Directory::Import), DataDirectory{l.SectionRva, l.DirectorySize});
    WriteRecord(o, coff + offsetof(FileHeader, NumberOfSections),
                static_cast<std::uint16_t>(image.Coff.NumberOfSections + 1));
    WriteRecord(o, opt + offsetof(OptionalHeader32, SizeOfImage), static_cast<std::uint32_t>(l.NewSizeOfImage));
    WriteRecord(o, opt + offsetof(OptionalHeader32, SizeOfHeaders), static_cast<std::uint32_t>(l.NewSizeOfHeaders));
    if (model.Symbols.Present) {
        WriteRecord(o, coff + offsetof(FileHeader, PointerToSymbolTable), l.Moved(model.Symbols.Begin));
    }
    for (const Section& s : image.Sections) {
        const std::pair<std::size_t, std::uint32_t> pointers[] = {
            {offsetof(SectionHeader, PointerToRawData), s.Header.PointerToRawData},
            {offsetof(SectionHeader, PointerToRelocations), s.Header.PointerToRelocations},
            {offsetof(SectionHeader, PointerToLinenumbers), s.Header.PointerToLinenumbers}};
        for (const auto& [field, pointer] : pointers) {
            if (pointer != 0) {
                WriteRecord(o, s.HeaderOffset + field, l.Moved(pointer));
            }
        }
    }
    SectionHeader header = {};
    std::memcpy(header.Name, NewSectionName, sizeof header.Name);
    header.VirtualSize = static_cast<std::uint32_t>(l.Section.size());
    header.VirtualAddress = l.SectionRva;
    header.SizeOfRawData = static_cast<std::uint32_t>(l.SectionRawSize);
    header.PointerToRawData = static_cast<std::uint32_t>(l.SectionRaw);
    header.Characteristics = NewSectionCharacteristics;
    WriteRecord(o, l.TableEnd, header);
    for (const DebugEntry& e : model.Debug.Entries) {
        const std::uint32_t pointer = e.Entry.PointerToRawData;
        if (pointer != 0) {
            WriteRecord(o, l.Moved(e.Offset + offsetof(DebugDirectoryEntry, PointerToRawData)), l.Moved(pointer));
        }
    }
}

// Unbinding: the address tables get back the entries of their name
// tables, as an unbound image holds them (and as the loader reads them
// where it finds no name table).
void Unbind(const ImageModel& model, const RebindLayout& l, std::vector<std::uint8_t>* out)
{
    const PeImage& image = model.Headers;
    std::vector<std::uint8_t>& o = *out;
    for (const ImportedDll& d : model.Imports) {
        for (std::size_t i = 0; i < d.Thunks.size(); ++i) {
            std::uint32_t offset;
            if (ElementOffset(image, d.Record.AddressTable, static_cast<std::uint32_t>(i), TableEntrySize, &offset)) {
                WriteRecord(o, l.Moved(offset), d.Thunks[i].Value);
            }
        }
    }
}

}  // namespace

bool WriteRebound(const ImageModel& model, const RebindPlan& plan, const RebindLayout& l,
                  std::vector<std::uint8_t>* out, std::string* error)
{
    const PeImage& image = model.Headers;
    const ByteView& file = image.File;
    std::vector<std::uint8_t>& o = *out;
    const auto checksumOffset = static_cast<std::uint32_t>(image.OptionalOffset + offsetof(OptionalHeader32, CheckSum));
    if (plan.OnlyForwarders) {
        o.assign(file.Size, 0);
        if (!Copy(file, 0, file.Size, &o, 0)) {
            o.clear();
            *error = "cannot read the file";  // never: the view holds itself
            return false;
        }
        PatchForwarders(plan, l, &o);
        if (plan.RemoveSignature) {
            o.resize(static_cast<std::size_t>(plan.KeptEnd));
            WriteRecord(o, DirectoryOffset(image, Directory::Security), DataDirectory{});
        }
        WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));
        return true;
    }

    o.assign(static_cast<std::size_t>(l.OutSize), 0);
    // The headers, the sections' data and what follows it (the reader and
    // the plan saw that the file holds them).
    if (!Copy(file, 0, l.SizeOfHeaders, &o, 0) ||
        !Copy(file, l.SizeOfHeaders, l.DataEnd - l.SizeOfHeaders, &o, l.SizeOfHeaders + l.Delta) ||
        !Copy(file, l.DataEnd, plan.KeptEnd - l.DataEnd, &o, l.TailStart)) {
        o.clear();
        *error = "truncated: the file is shorter than its headers say";
        return false;
    }
    WriteBytes(o, l.SectionRaw, l.Section.data(), l.Section.size());

    WriteHeaders(model, plan, l, &o);
    if (plan.DropBinding) {
        Unbind(model, l, &o);
    }
    PatchForwarders(plan, l, &o);
    WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));
    return true;
}

}  // namespace rebind
