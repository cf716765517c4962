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

// The new section's content at l.SectionRaw of out, where l.Imports places
// each part: for each run a descriptor, its name table with its zero entry,
// and the hint/name entries of its names; the four from ntdll.dll get
// tesmo.dll's hints. The section is at l.SectionRva.
void WriteImports(const RebindPlan& plan, const RebindLayout& l, std::vector<std::uint8_t>* out)
{
    const ImportsLayout& at = l.Imports;
    const std::uint32_t rva = l.SectionRva;
    const std::uint64_t base = l.SectionRaw;
    std::vector<std::uint8_t>& o = *out;
    std::size_t named = 0;
    for (std::size_t k = 0; k < plan.Runs.size(); ++k) {
        const Run& r = plan.Runs[k];
        ImportDescriptor descriptor = {};
        descriptor.NameTable = rva + at.Tables[k];
        descriptor.TimeDateStamp = plan.DropBinding ? 0 : r.Original->Record.TimeDateStamp;
        descriptor.ForwarderChain = plan.DropBinding ? 0 : r.Original->Record.ForwarderChain;
        descriptor.Name = rva + at.DllNames[at.DllOfRun[k]];
        descriptor.AddressTable = static_cast<std::uint32_t>(r.Original->Record.AddressTable +
                                                             TableEntrySize * r.First);
        WriteRecord(o, base + k * sizeof(ImportDescriptor), descriptor);
        std::uint64_t table = base + at.Tables[k];
        for (std::size_t i = 0; i < r.Count; ++i, table += TableEntrySize) {
            const Thunk& t = r.Original->Thunks[r.First + i];
            if (t.ByOrdinal) {
                WriteRecord(o, table, t.Value);
                continue;
            }
            const std::uint32_t hintName = at.HintNames[named++];
            const bool toTesmo = t.Function >= 0 && IsTesmo(r.Dll);
            const std::uint16_t hint = toTesmo ? static_cast<std::uint16_t>(t.Function) : t.Hint;
            WriteRecord(o, table, rva + hintName);
            WriteRecord(o, base + hintName, hint);
            WriteBytes(o, base + hintName + HintSize, reinterpret_cast<const std::uint8_t*>(t.Name.data()),
                       t.Name.size());
        }
    }
    for (std::size_t i = 0; i < at.Dlls.size(); ++i) {
        WriteBytes(o, base + at.DllNames[i], reinterpret_cast<const std::uint8_t*>(at.Dlls[i].data()),
                   at.Dlls[i].size());
    }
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
        // Its data is cleared where linkers put it, in the headers after the
        // section table; a directory that claims the headers' own records
        // (the MS-DOS header, the PE headers) leaves them as they are.
        if (bound.Address >= l.TableEnd &&
            static_cast<std::uint64_t>(bound.Address) + bound.Size <= image.Optional.SizeOfHeaders) {
            const std::vector<std::uint8_t> zeros(bound.Size, 0);
            WriteBytes(o, bound.Address, zeros.data(), zeros.size());
        }
        WriteRecord(o, DirectoryOffset(image, Directory::BoundImport), DataDirectory{});
    }
    if (plan.RemoveSignature) {
        WriteRecord(o, DirectoryOffset(image, Directory::Security), DataDirectory{});
    }
    WriteRecord(o, DirectoryOffset(image, Directory::Import), DataDirectory{l.SectionRva, l.Imports.DirectorySize});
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
    header.VirtualSize = l.Imports.Size;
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

Expected<std::vector<std::uint8_t>> WriteRebound(const ImageModel& model, const RebindPlan& plan, const RebindLayout& l)
{
    const PeImage& image = model.Headers;
    const ByteView& file = image.File;
    std::vector<std::uint8_t> o;
    const auto checksumOffset = static_cast<std::uint32_t>(image.OptionalOffset + offsetof(OptionalHeader32, CheckSum));
    if (plan.OnlyForwarders) {
        o.assign(file.Size, 0);
        if (!Copy(file, 0, file.Size, &o, 0)) {
            return TruncatedError("the file is shorter than its headers say");  // never: the view holds itself
        }
        PatchForwarders(plan, l, &o);
        if (plan.RemoveSignature) {
            o.resize(static_cast<std::size_t>(plan.KeptEnd));
            WriteRecord(o, DirectoryOffset(image, Directory::Security), DataDirectory{});
        }
        WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));
        return o;
    }

    // The new section's padding and the headers' new slack are zero.
    o.assign(static_cast<std::size_t>(l.OutSize), 0);
    // The headers, the sections' data and what follows it (the reader and
    // the plan saw that the file holds them).
    if (!Copy(file, 0, l.SizeOfHeaders, &o, 0) ||
        !Copy(file, l.SizeOfHeaders, l.DataEnd - l.SizeOfHeaders, &o, l.SizeOfHeaders + l.Delta) ||
        !Copy(file, l.DataEnd, plan.KeptEnd - l.DataEnd, &o, l.TailStart)) {
        return TruncatedError("the file is shorter than its headers say");
    }
    WriteImports(plan, l, &o);
    WriteHeaders(model, plan, l, &o);
    if (plan.DropBinding) {
        Unbind(model, l, &o);
    }
    PatchForwarders(plan, l, &o);
    WriteRecord(o, checksumOffset, ImageChecksum(o, checksumOffset));
    return o;
}

}  // namespace rebind
