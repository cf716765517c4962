// SPDX-License-Identifier: MIT
#include "rewrite/rebind_layout.h"

#include <algorithm>

namespace rebind {

namespace {

constexpr std::uint32_t PageSize = 0x1000;  // of x86: the least section alignment the loaders map by section

// Places the new section's content: descriptors, then name tables, then DLL
// names, then hint/name entries, room made for every entry of each run in
// order (the writer fills it, rebind_writer.cpp).
ImportsLayout PlaceImports(const std::vector<Run>& runs)
{
    ImportsLayout l;
    for (const Run& r : runs) {
        auto found = std::find(l.Dlls.begin(), l.Dlls.end(), r.Dll);
        l.DllOfRun.push_back(static_cast<std::size_t>(found - l.Dlls.begin()));
        if (found == l.Dlls.end()) {
            l.Dlls.push_back(r.Dll);
        }
    }
    l.DirectorySize = static_cast<std::uint32_t>((runs.size() + 1) * sizeof(ImportDescriptor));
    std::uint32_t at = l.DirectorySize;
    for (const Run& r : runs) {
        l.Tables.push_back(at);
        at += static_cast<std::uint32_t>((r.Count + 1) * TableEntrySize);
    }
    for (const std::string& dll : l.Dlls) {
        l.DllNames.push_back(at);
        at += static_cast<std::uint32_t>(AlignUp(dll.size() + 1, 2));
    }
    for (const Run& r : runs) {
        for (std::size_t i = 0; i < r.Count; ++i) {
            const Thunk& t = r.Original->Thunks[r.First + i];
            if (!t.ByOrdinal) {
                l.HintNames.push_back(at);
                at += static_cast<std::uint32_t>(AlignUp(HintSize + t.Name.size() + 1, 2));
            }
        }
    }
    l.Size = at;
    return l;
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

Expected<RebindLayout> LayoutRebind(const ImageModel& model, const RebindPlan& plan)
{
    const PeImage& image = model.Headers;
    RebindLayout l;
    l.SizeOfHeaders = image.Optional.SizeOfHeaders;
    if (plan.OnlyForwarders) {
        // Every byte stays where it is.
        l.DataEnd = l.TailStart = image.File.Size;
        l.OutSize = plan.KeptEnd;
        return l;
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
        return RefusedError("no room for one more section header: the headers would reach the first section's address");
    }
    const std::uint64_t slackEnd = std::min<std::uint64_t>(newTableEnd, image.Optional.SizeOfHeaders);
    for (std::uint64_t i = l.TableEnd; i < slackEnd; ++i) {
        const bool inBound = bound.Address != 0 && i >= bound.Address && i - bound.Address < bound.Size;
        const std::uint8_t* b;
        if (!inBound && (!ReadBytes(image.File, i, 1, &b) || *b != 0)) {
            return RefusedError("the headers hold data right after the section table");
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
    l.Imports = PlaceImports(plan.Runs);
    // Below a page of section alignment the loaders map the file as it is,
    // each section's data at the file offset equal to its address: the new
    // section's data too, and the headers cannot grow.
    const bool flat = sectionAlignment < PageSize;
    if (flat && (l.Grow || l.SectionRva < l.DataEnd)) {
        return RefusedError(
            "the sections sit at file offsets equal to their addresses (a section alignment below a page), and one "
            "more section header or section would not fit that layout");
    }
    l.SectionRaw = flat ? l.SectionRva : AlignUp(l.DataEnd + l.Delta, image.Optional.FileAlignment);
    l.SectionRawSize = AlignUp(l.Imports.Size, image.Optional.FileAlignment);
    l.TailStart = l.SectionRaw + l.SectionRawSize;
    l.OutSize = l.TailStart + (plan.KeptEnd - l.DataEnd);
    l.NewSizeOfImage = std::max(AlignUp(image.Optional.SizeOfImage, sectionAlignment),
                                AlignUp(l.SectionRva + l.Imports.Size, sectionAlignment));
    if (l.OutSize > 0xFFFFFFFFull || l.NewSizeOfImage > 0x80000000ull) {
        return RefusedError("the rebound image would be too large");
    }
    return l;
}

}  // namespace rebind
