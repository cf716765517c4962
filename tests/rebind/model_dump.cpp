// SPDX-License-Identifier: MIT
// The tool's model of each image named, one JSON object a line, for the
// second-reader test (second_reader_test.py) to hold against pefile's
// reading: the sections, the imports and delay-loads by name and ordinal,
// and the exports with their forwarders. An image the tool refuses is
// {"path": ..., "error": ...}.
//
// model_dump IMAGE...
#include "check/json.h"
#include "image/image_model.h"
#include "system/file_system.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using rebind::JsonArray;
using rebind::JsonString;

// Only the name is quoted here; value must already be JSON text, from JsonString, Number,
// JsonArray or Object. Member("hint", "3") gives "hint": 3, while a bare word passed as value
// would break the line.
std::string Member(const char* name, const std::string& value)
{
    return JsonString(name) + ": " + value;
}

// Joins members in the order given, with a comma before each but the first; no members give {}.
// The brace stands first with nothing before it, which main relies on when it splices the path in.
std::string Object(const std::vector<std::string>& members)
{
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        text += (i == 0 ? "" : ", ") + members[i];
    }
    return text + "}";
}

std::string Number(std::uint64_t value)
{
    return std::to_string(value);
}

// Keeps the order of the thunks. Each object has either an ordinal or a name with its hint, so a
// reader tells the two kinds apart by which key is there.
std::string Thunks(const std::vector<rebind::Thunk>& thunks)
{
    std::vector<std::string> values;
    for (const rebind::Thunk& t : thunks) {
        values.push_back(t.ByOrdinal ? Object({Member("ordinal", Number(t.Ordinal))})
                                     : Object({Member("name", JsonString(t.Name)), Member("hint", Number(t.Hint))}));
    }
    return JsonArray(values);
}

std::string Dump(const rebind::ImageModel& m)
{
    std::vector<std::string> sections, imports, delayed, functions, names;
    for (const rebind::Section& s : m.Headers.Sections) {
        sections.push_back(Object(
            {Member("name", JsonString(s.Name)), Member("address", Number(s.Header.VirtualAddress)),
             Member("virtual_size", Number(s.Header.VirtualSize)), Member("raw_size", Number(s.Header.SizeOfRawData)),
             Member("raw_offset", Number(s.Header.PointerToRawData))}));
    }
    for (const rebind::ImportedDll& d : m.Imports) {
        imports.push_back(
            Object({Member("dll", JsonString(d.Dll)), Member("address_table", Number(d.Record.AddressTable)),
                    Member("thunks", Thunks(d.Thunks))}));
    }
    for (const rebind::DelayLoadedDll& d : m.DelayImports) {
        delayed.push_back(Object({Member("dll", JsonString(d.Dll)), Member("thunks", Thunks(d.Thunks))}));
    }
    const rebind::ExportTable& e = m.Exports;
    // The index is the export's place in the table, and its ordinal is Base plus that place: with
    // Base 5, entry 2 is ordinal 7. Entries of address 0 are unused ordinals; they are left out
    // but still counted, so those after them keep their ordinals.
    for (std::size_t i = 0; i < e.Functions.size(); ++i) {
        const rebind::ExportedFunction& f = e.Functions[i];
        if (f.Rva != 0) {
            functions.push_back(Object({Member("ordinal", Number(e.Base + i)), Member("address", Number(f.Rva)),
                                        Member("forwarder", f.Forwarded ? JsonString(f.Target) : "null")}));
        }
    }
    // Names pair with the same Base-adjusted ordinals as the functions above, so the two lists can
    // be joined on them. A name whose entry has address 0 is still listed here, though functions
    // has no such ordinal.
    for (const auto& [name, index] : e.Names) {
        names.push_back(JsonArray({JsonString(name), Number(e.Base + index)}));
    }
    return Object(
        {Member("sections", JsonArray(sections)), Member("imports", JsonArray(imports)),
         Member("delay_imports", JsonArray(delayed)),
         Member("exports", Object({Member("present", rebind::JsonBool(e.Present)),
                                   Member("complete", rebind::JsonBool(e.Complete)),
                                   Member("functions", JsonArray(functions)), Member("names", JsonArray(names))}))});
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: model_dump IMAGE...\n";
        return 2;
    }
    // A refused image gets its error line and the loop goes on; the exit status stays 0, so a
    // caller must look for "error" in the output.
    for (int i = 1; i < argc; ++i) {
        const std::string path = Member("path", JsonString(argv[i]));
        const rebind::Expected<std::vector<std::uint8_t>> bytes = rebind::ReadFile(argv[i]);
        if (!bytes) {
            std::cout << Object({path, Member("error", JsonString(bytes.TakeError().Text))}) << '\n';
            continue;
        }
        // The view only points into bytes, which therefore has to stay alive while it is read.
        const rebind::Expected<rebind::ImageModel> model = rebind::ReadImage(
            rebind::ByteView{bytes->data(), bytes->size()});
        if (!model) {
            std::cout << Object({path, Member("error", JsonString(model.TakeError().Text))}) << '\n';
            continue;
        }
        std::string dump = Dump(*model);
        // substr(1) drops the opening brace of the dump so that path becomes the first member:
        // {"sections": ...} is printed as {"path": ..., "sections": ...}.
        std::cout << "{" << path << ", " << dump.substr(1) << '\n';
    }
    return 0;
}
