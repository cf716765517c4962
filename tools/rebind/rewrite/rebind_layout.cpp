// SPDX-License-Identifier: MIT
#include "rewrite/rebind_layout.h"

#include <algorithm>

namespace rebind {

namespace {

constexpr std::uint32_t PageSize = 0x1000;  // of x86: the least section alignment the loaders map by section

// Where the rewrite puts the new import directory, in the new section.
struct NewImports {
    std::vector<std::uint8_t> Bytes;  // the section's content
    std::uint32_t DirectorySize = 0;
};

// Builds the new section's content for a section at rva: descriptors, then
// name tables, then DLL names, then hint/name entries. Every entry of an
// original name table is copied in order, its name with its hint; the four
// from ntdll.dll get tesmo.dll's hints.
NewImports BuildImports(const std::vector<Run>& runs, std::uint32_t rva, bool dropBinding)
{
    std::vector<std::string> dlls;
    for (const Run& r : runs) {
        if (std::find(dlls.begin(), dlls.end(), r.Dll) == dlls.end()) {
            dlls.push_back(r.Dll);
        }
    }
    const std::uint32_t descriptorsSize = static_cast<std::uint32_t>((runs.size() + 1) * sizeof(ImportDescriptor));
    std::uint32_t tablesSize = 0;
    for (const Run& r : runs) {
        tablesSize += static_cast<std::uint32_t>((r.Count + 1) * TableEntrySize);
    }
    std::vector<std::uint32_t> dllOffsets;
    std::uint32_t at = descriptorsSize + tablesSize;
    for (const std::string& dll : dlls) {
        dllOffsets.push_back(at);
        at += static_cast<std::uint32_t>(AlignUp(dll.size() + 1, 2));
    }
    const std::uint32_t hintNamesOffset = at;
    for (const Run& r : runs) {
        for (std::size_t i = 0; i < r.Count; ++i) {
            const Thunk& t = r.Original->Thunks[r.First + i];
            if (!t.ByOrdinal) {
                at += static_cast<std::uint32_t>(AlignUp(HintSize + t.Name.size() + 1, 2));
            }
        }
    }
    NewImports result;
    result.Bytes.assign(at, 0);
    result.DirectorySize = descriptorsSize;
    std::uint32_t table = descriptorsSize;
    std::uint32_t hintName = hintNamesOffset;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        const std::size_t dllIndex = static_cast<std::size_t>(std::find(dlls.begin(), dlls.end(), r.Dll) -
                                                              dlls.begin());
        ImportDescriptor descriptor = {};
        descriptor.NameTable = rva + table;
        descriptor.TimeDateStamp = dropBinding ? 0 : r.Original->Record.TimeDateStamp;
        descriptor.ForwarderChain = dropBinding ? 0 : r.Original->Record.ForwarderChain;
        descriptor.Name = rva + dllOffsets[dllIndex];
        descriptor.AddressTable = static_cast<std::uint32_t>(r.Original->Record.AddressTable +
                                                             TableEntrySize * r.First);
        WriteRecord(result.Bytes, k * sizeof(ImportDescriptor), descriptor);
        for (std::size_t i = 0; i < r.Count; ++i) {
            const Thunk& t = r.Original->Thunks[r.First + i];
            if (t.ByOrdinal) {
                WriteRecord(result.Bytes, table, t.Value);
            } else {
                const bool toTesmo = t.Function >= 0 && IsTesmo(r.Dll);
                const std::uint16_t hint = toTesmo ? static_cast<std::uint16_t>(t.Function) : t.Hint;
                WriteRecord(result.Bytes, table, rva + hintName);
                WriteRecord(result.Bytes, hintName, hint);
                WriteBytes(result.Bytes, hintName + HintSize, reinterpret_cast<const std::uint8_t*>(t.Name.data()),
                           t.Name.size());
                hintName += static_cast<std::uint32_t>(AlignUp(HintSize + t.Name.size() + 1, 2));
            }
            table += TableEntrySize;
        }
        table += TableEntrySize;  // the zero entry
    }
    for (std::size_t i = 0; i < dlls.size(); ++i) {
        WriteBytes(result.Bytes, dllOffsets[i], reinterpret_cast<const std::uint8_t*>(dlls[i].data()), dlls[i].size());
    }
    return result;
}

}  // namespace

std::uint32_t RebindLayout::Moved(std::uint64_t offset) const
{
    if (offset < SizeOfHeaders) {
        return static_cast<std::uint32_t>(offset);
    }
    if (offset < DataEnd) {
        return static_cast<std::uint32_t>(offset + Delta);
    }
    return static_cast<std::uint32_t>(offset - DataEnd + TailStart);
}

bool LayoutRebind(const ImageModel& model, const RebindPlan& plan, RebindLayout* layout, std::string* refusal)
{
    const PeImage& image = model.Headers;
    RebindLayout& l = *layout;
    l = RebindLayout();
    l.SizeOfHeaders = image.Optional.SizeOfHeaders;
    if (plan.OnlyForwarders) {
        // Every byte stays where it is.
        l.DataEnd = l.TailStart = image.File.Size;
        l.OutSize = plan.KeptEnd;
        return true;
    }
    l.DataEnd = image.SectionDataEnd;

    // Room for one more section header: in the headers' slack, or in one
    // more file-alignment unit of headers. Bound-import data in the slack is
    // dropped anyway.
    const DataDirectory bound = DirectoryOf(image, Directory::BoundImport);
    l.TableEnd = static_cast<std::uint64_t>(image.SectionTableOffset) +
                 sizeof(SectionHeader) * image.Coff.NumberOfSections;
    const std::uint64_t newTableEnd = l.TableEnd + sizeof(SectionHeader);
    std::uint32_t firstAddress = 0xFFFFFFFFu;
    for (const Section& s : image.Sections) {
        firstAddress = std::min(firstAddress, s.Header.VirtualAddress);
    }
    l.Grow = newTableEnd > image.Optional.SizeOfHeaders;
    l.Delta = l.Grow ? image.Optional.FileAlignment : 0;
    l.NewSizeOfHeaders = static_cast<std::uint64_t>(image.Optional.SizeOfHeaders) + l.Delta;
    if (l.NewSizeOfHeaders > firstAddress) {
        *refusal =
            "refused: no room for one more section header: the headers would reach the first "
            "section's address";
        return false;
    }
    const std::uint64_t slackEnd = std::min<std::uint64_t>(newTableEnd, image.Optional.SizeOfHeaders);
    for (std::uint64_t i = l.TableEnd; i < slackEnd; ++i) {
        const bool inBound = bound.Address != 0 && i >= bound.Address && i - bound.Address < bound.Size;
        const std::uint8_t* b;
        if (!inBound && (!ReadBytes(image.File, i, 1, &b) || *b != 0)) {
            *refusal = "refused: the headers hold data right after the section table";
            return false;
        }
    }

    // Addresses and file offsets of the new section and of what moves. The
    // NT loaders take sections to be adjacent: the new one starts where the
    // last one ends as they map it, not at a SizeOfImage that reaches further.
    const std::uint32_t sectionAlignment = image.Optional.SectionAlignment;
    std::uint64_t addressEnd = 0;
    for (const Section& s : image.Sections) {
        addressEnd = std::max<std::uint64_t>(
            addressEnd,
            AlignUp(static_cast<std::uint64_t>(s.Header.VirtualAddress) + SectionExtent(s.Header), sectionAlignment));
    }
    l.SectionRva = static_cast<std::uint32_t>(addressEnd);
    NewImports imports = BuildImports(plan.Runs, l.SectionRva, plan.DropBinding);
    // Below a page of section alignment the loaders map the file as it is,
    // each section's data at the file offset equal to its address: the new
    // section's data too, and the headers cannot grow.
    const bool flat = sectionAlignment < PageSize;
    if (flat && (l.Grow || l.SectionRva < l.DataEnd)) {
        *refusal =
            "refused: the sections sit at file offsets equal to their addresses (a section alignment below a "
            "page), and one more section header or section would not fit that layout";
        return false;
    }
    l.SectionRaw = flat ? l.SectionRva : AlignUp(l.DataEnd + l.Delta, image.Optional.FileAlignment);
    l.SectionRawSize = AlignUp(imports.Bytes.size(), image.Optional.FileAlignment);
    l.TailStart = l.SectionRaw + l.SectionRawSize;
    l.OutSize = l.TailStart + (plan.KeptEnd - l.DataEnd);
    l.NewSizeOfImage = std::max(AlignUp(image.Optional.SizeOfImage, sectionAlignment),
                                AlignUp(l.SectionRva + imports.Bytes.size(), sectionAlignment));
    if (l.OutSize > 0xFFFFFFFFull || l.NewSizeOfImage > 0x80000000ull) {
        *refusal = "refused: the rebound image would be too large";
        return false;
    }
    l.Section = std::move(imports.Bytes);
    l.DirectorySize = imports.DirectorySize;
    return true;
}

}  // namespace rebind
