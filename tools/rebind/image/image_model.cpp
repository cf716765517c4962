// SPDX-License-Identifier: MIT
#include "image/image_model.h"

#include <cctype>
#include <cstdlib>

namespace rebind {

namespace {

// Limits past which an image is called corrupt rather than read on.
constexpr std::uint32_t MaxDescriptors = 4096;
constexpr std::uint32_t MaxThunksPerDescriptor = 65536;
constexpr std::uint32_t MaxThunks = 1u << 20;
constexpr std::uint32_t MaxExports = 65536;
constexpr std::uint32_t MaxDebugEntries = 64;
constexpr std::size_t MaxDllName = 260;
constexpr std::size_t MaxImportName = 4096;

constexpr std::uint32_t OrdinalFlag = 0x80000000u;

bool IsDll(const std::string& dll, const char* base)
{
    const std::string lower = Lower(dll);
    return lower == base || lower == std::string(base) + ".dll";
}

void NoteNameOffset(ImageModel* m, std::uint32_t nameRva)
{
    std::uint32_t offset;
    if (RvaToOffset(m->Headers, nameRva, 1, &offset)) {
        m->NameOffsets.insert(offset);
    }
}

// Reads a name table (or an address table standing in for one) from rva up to
// its zero entry. bias is subtracted from each name's address (the image base,
// for old delay-load tables that hold addresses rather than RVAs).
Failure ReadThunks(ImageModel* m, std::uint32_t rva, std::uint32_t bias, const std::string& dll,
                   std::vector<Thunk>* thunks)
{
    for (std::uint32_t i = 0;; ++i) {
        if (i == MaxThunksPerDescriptor || m->ThunkCount == MaxThunks) {
            return CorruptError("an absurd number of imports from " + dll);
        }
        std::uint32_t value;
        // Its zero entry may be the loader's zero fill past the raw data.
        if (!ReadMappedElementAtRva(m->Headers, rva, i, &value)) {
            return CorruptError("the import name table of " + dll + " lies outside the file");
        }
        if (value == 0) {
            return std::nullopt;
        }
        ++m->ThunkCount;
        Thunk t;
        t.Value = value;
        if (value & OrdinalFlag) {
            t.ByOrdinal = true;
            t.Ordinal = static_cast<std::uint16_t>(value & 0xFFFF);
        } else {
            const std::uint32_t hintName = value - bias;
            if (value < bias || !ReadRecordAtRva(m->Headers, hintName, &t.Hint) ||
                !ReadCStringAtRva(m->Headers, hintName + HintSize, MaxImportName, &t.Name)) {
                return CorruptError("an import name of " + dll + " lies outside the file");
            }
            t.Function = FunctionIndex(t.Name);
            NoteNameOffset(m, hintName + HintSize);
        }
        thunks->push_back(t);
    }
}

// What a walk of a descriptor table does after one descriptor.
enum class Step { Next, End };

// Walks the array of Record descriptors at the address of the directory at
// index, handing each to visit until it says End, or fails (its error is
// the walk's). An absent directory is an empty table; a table outside the
// file, or without end, is corrupt. what names the table in errors
// ("import", "delay-load").
template <class Record, class Visit>
Failure WalkDescriptors(const PeImage& image, Directory index, const char* what, Visit visit)
{
    const std::uint32_t base = DirectoryOf(image, index).Address;
    if (base == 0) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0;; ++i) {
        if (i == MaxDescriptors) {
            return CorruptError(std::string("an absurd number of ") + what + " descriptors");
        }
        Record record;
        // Its zero entry may be the loader's zero fill past the raw data.
        if (!ReadMappedElementAtRva(image, base, i, &record)) {
            return CorruptError(std::string("the ") + what + " directory lies outside the file");
        }
        const Expected<Step> step = visit(record);
        if (!step) {
            return step.TakeError();
        }
        if (*step == Step::End) {
            return std::nullopt;
        }
    }
}

Failure ReadImports(ImageModel* m)
{
    const PeImage& image = m->Headers;
    return WalkDescriptors<ImportDescriptor>(
        image, Directory::Import, "import", [&](const ImportDescriptor& r) -> Expected<Step> {
            // The loader stops at the first descriptor without a name or an
            // address table.
            if (r.Name == 0 || r.AddressTable == 0) {
                return Step::End;
            }
            ImportedDll d;
            d.Record = r;
            if (!ReadCStringAtRva(image, r.Name, MaxDllName, &d.Dll)) {
                return CorruptError("the name of an imported DLL lies outside the file");
            }
            if (r.TimeDateStamp != 0) {
                m->Bound = true;
            }
            // A name table that is the address table itself holds, once bound,
            // addresses.
            if ((r.NameTable == 0 || r.NameTable == r.AddressTable) && r.TimeDateStamp != 0) {
                return UnsupportedError(
                    "the imports of " + d.Dll +
                    " are bound and have no name table: their names are lost, nothing can rebind them");
            }
            // Without a name table the address table doubles as one.
            if (Failure failed = ReadThunks(m, r.NameTable != 0 ? r.NameTable : r.AddressTable, 0, d.Dll, &d.Thunks)) {
                return *failed;
            }
            // The loader fills a slot per entry: all of them inside the image
            // (a rewrite that splits the table must not wrap an address).
            if (static_cast<std::uint64_t>(r.AddressTable) + TableEntrySize * d.Thunks.size() >
                image.Optional.SizeOfImage) {
                return CorruptError("the import address table of " + d.Dll + " lies outside the image");
            }
            // An unbound address table on disk refers to names as well; a
            // rebound image keeps its old ones there.
            if (r.NameTable != 0 && r.TimeDateStamp == 0) {
                for (std::size_t j = 0; j < d.Thunks.size(); ++j) {
                    std::uint32_t value;
                    if (ReadElementAtRva(image, r.AddressTable, static_cast<std::uint32_t>(j), &value) &&
                        !(value & OrdinalFlag)) {
                        NoteNameOffset(m, value + HintSize);
                    }
                }
            }
            m->Imports.push_back(std::move(d));
            return Step::Next;
        });
}

Failure ReadDelayImports(ImageModel* m)
{
    const PeImage& image = m->Headers;
    return WalkDescriptors<DelayLoadDescriptor>(
        image, Directory::DelayImport, "delay-load", [&](const DelayLoadDescriptor& r) -> Expected<Step> {
            if (r.Name == 0) {
                return Step::End;
            }
            // Old tables (attribute bit 0 clear) hold addresses, not RVAs.
            const std::uint32_t bias = (r.Attributes & 1) ? 0 : image.Optional.ImageBase;
            DelayLoadedDll d;
            if (r.Name < bias || r.NameTable < bias || !ReadCStringAtRva(image, r.Name - bias, MaxDllName, &d.Dll)) {
                return CorruptError("the name of a delay-loaded DLL lies outside the file");
            }
            if (r.NameTable != 0) {
                if (Failure failed = ReadThunks(m, r.NameTable - bias, bias, d.Dll, &d.Thunks)) {
                    return *failed;
                }
            }
            m->DelayImports.push_back(std::move(d));
            return Step::Next;
        });
}

Failure ReadExports(ImageModel* m)
{
    const PeImage& image = m->Headers;
    const DataDirectory dir = DirectoryOf(image, Directory::Export);
    if (dir.Address == 0) {
        return std::nullopt;
    }
    ExportDirectory exports;
    if (!ReadRecordAtRva(image, dir.Address, &exports)) {
        return CorruptError("the export directory lies outside the file");
    }
    if (exports.NumberOfFunctions > MaxExports || exports.NumberOfNames > MaxExports) {
        return CorruptError("an absurd number of exports");
    }
    ExportTable& table = m->Exports;
    table.Present = true;
    table.Complete = true;
    table.Base = exports.Base;
    // Exported names are not run-time look-ups. What each names is read
    // leniently: only the process view needs it.
    for (std::uint32_t i = 0; i < exports.NumberOfNames; ++i) {
        std::uint32_t nameRva;
        if (!ReadElementAtRva(image, exports.AddressOfNames, i, &nameRva)) {
            return CorruptError("the export name table lies outside the file");
        }
        NoteNameOffset(m, nameRva);
        std::string name;
        std::uint16_t index;
        if (!ReadCStringAtRva(image, nameRva, MaxImportName, &name) ||
            !ReadElementAtRva(image, exports.AddressOfNameOrdinals, i, &index) || index >= exports.NumberOfFunctions) {
            table.Complete = false;
            continue;
        }
        table.Names.emplace(std::move(name), index);
    }
    table.Functions.resize(exports.NumberOfFunctions);
    for (std::uint32_t i = 0; i < exports.NumberOfFunctions; ++i) {
        std::uint32_t rva;
        if (!ReadElementAtRva(image, exports.AddressOfFunctions, i, &rva)) {
            return CorruptError("the export address table lies outside the file");
        }
        ExportedFunction& function = table.Functions[i];
        function.Rva = rva;
        // An address inside the export directory is a forwarder: "DLL.Name".
        if (rva < dir.Address || rva - dir.Address >= dir.Size) {
            continue;
        }
        Forwarder f;
        std::uint32_t offset;
        if (!ReadCStringAtRva(image, rva, MaxImportName, &f.Target) || !RvaToOffset(image, rva, 1, &offset)) {
            return CorruptError("an export forwarder lies outside the file");
        }
        function.Forwarded = true;
        function.Target = f.Target;
        function.To = ParseForwardTarget(f.Target);
        if (!function.To.HasDot) {
            continue;
        }
        f.Dll = function.To.Dll;
        f.Function = function.To.ByOrdinal ? -1 : FunctionIndex(function.To.Name);
        f.DllOffset = offset;
        NoteNameOffset(m, static_cast<std::uint32_t>(rva + f.Dll.size() + 1));
        if (f.Function >= 0) {
            m->Forwarders.push_back(f);
        }
    }
    return std::nullopt;
}

// The COFF symbol table and its string table, which follow the sections.
void ReadSymbols(ImageModel* m)
{
    const FileHeader& coff = m->Headers.Coff;
    if (coff.PointerToSymbolTable == 0) {
        return;
    }
    SymbolTable& symbols = m->Symbols;
    symbols.Present = true;
    symbols.Begin = coff.PointerToSymbolTable;
    const std::uint64_t strings = static_cast<std::uint64_t>(coff.PointerToSymbolTable) +
                                  static_cast<std::uint64_t>(coff.NumberOfSymbols) * CoffSymbolSize;
    const ByteView& file = m->Headers.File;
    std::uint32_t stringsSize;
    const std::uint8_t* bytes;
    if (!ReadRecord(file, strings, &stringsSize)) {
        symbols.Problem = Truncated("the COFF symbol table", coff.PointerToSymbolTable,
                                    strings + sizeof stringsSize - coff.PointerToSymbolTable, file.Size);
        return;
    }
    if (stringsSize < sizeof stringsSize) {
        symbols.Problem = CorruptError("the COFF string table's size, " + std::to_string(stringsSize) +
                                       ", is less than its own 4 bytes");
        return;
    }
    if (!ReadBytes(file, strings, stringsSize, &bytes)) {
        symbols.Problem = Truncated("the COFF string table", strings, stringsSize, file.Size);
        return;
    }
    symbols.End = strings + stringsSize;
}

// The debug directory's entries, whose file pointers a rewrite moves.
void ReadDebug(ImageModel* m)
{
    const PeImage& image = m->Headers;
    const DataDirectory debug = DirectoryOf(image, Directory::Debug);
    if (debug.Address == 0) {
        return;
    }
    const auto count = static_cast<std::uint32_t>(debug.Size / sizeof(DebugDirectoryEntry));
    if (count > MaxDebugEntries) {
        m->Debug.Problem = CorruptError("an absurd number of debug directory entries");
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        DebugEntry e;
        if (!ElementOffset(image, debug.Address, i, sizeof(DebugDirectoryEntry), &e.Offset) ||
            !ReadRecord(image.File, e.Offset, &e.Entry)) {
            m->Debug.Problem = CorruptError("the debug directory lies outside the file");
            return;
        }
        const std::uint32_t size = e.Entry.SizeOfData, pointer = e.Entry.PointerToRawData;
        const std::uint8_t* bytes;
        if (pointer != 0 && pointer < image.Optional.SizeOfHeaders) {
            m->Debug.Problem = CorruptError("debug data lies in the headers");
            return;
        }
        if (pointer != 0 && !ReadBytes(image.File, pointer, size, &bytes)) {
            m->Debug.Problem = Truncated("debug data", pointer, size, image.File.Size);
            return;
        }
        m->Debug.Entries.push_back(e);
    }
}

}  // namespace

ForwardTarget ParseForwardTarget(const std::string& text)
{
    ForwardTarget target;
    const std::size_t dot = text.rfind('.');
    if (dot == std::string::npos) {
        return target;
    }
    target.HasDot = true;
    target.Dll = text.substr(0, dot);
    const std::string rest = text.substr(dot + 1);
    if (!rest.empty() && rest[0] == '#') {
        target.ByOrdinal = true;
        target.Ordinal = static_cast<std::uint32_t>(std::strtoul(rest.c_str() + 1, nullptr, 10));
    } else {
        target.Name = rest;
    }
    return target;
}

int FunctionIndex(const std::string& name)
{
    for (int i = 0; i < KeyedFunctionCount; ++i) {
        if (name == KeyedFunctions[i]) {
            return i;
        }
    }
    return -1;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Join(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : separator) + parts[i];
    }
    return text;
}

std::string ModuleKey(const std::string& dll)
{
    std::string key = Lower(dll);
    if (key.find('.') == std::string::npos) {
        key += ".dll";
    }
    return key;
}

bool IsTesmo(const std::string& dll)
{
    return IsDll(dll, "tesmo");
}

bool IsNtdll(const std::string& dll)
{
    return IsDll(dll, "ntdll");
}

int TesmoOrdinalFunction(const Thunk& t)
{
    return t.ByOrdinal && t.Ordinal >= 1 && t.Ordinal <= KeyedFunctionCount ? t.Ordinal - 1 : -1;
}

int ImportedFunction(const std::string& dll, const Thunk& t)
{
    return t.Function >= 0 ? t.Function : IsTesmo(dll) ? TesmoOrdinalFunction(t) : -1;
}

std::string DescribeImport(const std::string& dll, const Thunk& t)
{
    if (t.ByOrdinal) {
        return dll + " (by ordinal " + std::to_string(t.Ordinal) + ")";
    }
    return dll + " (by name)";
}

Expected<ImageModel> ReadImage(const ByteView& file)
{
    Expected<PeImage> headers = ParseImage(file);
    if (!headers) {
        return headers.TakeError();
    }
    ImageModel model;
    model.Headers = std::move(*headers);
    if (DirectoryOf(model.Headers, Directory::BoundImport).Address != 0) {
        model.Bound = true;
    }
    for (Failure (*read)(ImageModel*) : {ReadImports, ReadDelayImports, ReadExports}) {
        if (Failure failed = read(&model)) {
            return *failed;
        }
    }
    ReadSymbols(&model);
    ReadDebug(&model);
    return model;
}

bool IsDllImage(const ImageModel& model)
{
    return IsDllImage(model.Headers);
}

}  // namespace rebind
