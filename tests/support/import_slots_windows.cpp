// SPDX-License-Identifier: MIT
#include "import_slots_windows.h"

#include <cstdlib>
#include <cstring>

namespace test_support {

void** FindImportSlot(HMODULE module, const char* dll, const char* name)
{
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // Without this check, a module with no imports would have its own headers read as descriptors.
    if (directory.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        // DLL names match in any letter case, function names below only exactly. A descriptor
        // without a lookup table is skipped, since its bound address table no longer leads to
        // names.
        if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0 ||
            descriptor->OriginalFirstThunk == 0) {
            continue;
        }
        auto* lookup = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        // Both tables run in parallel: the third lookup entry names the function whose address is
        // in the third slot.
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++address) {
            // An import by ordinal holds a number instead of the offset of a name, so it must not
            // be followed.
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) {
                return reinterpret_cast<void**>(&address->u1.Function);
            }
        }
    }
    return nullptr;
}

void WriteSlot(void** slot, void* value)
{
    DWORD protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
        std::abort();
    }
    // Swapped in one step, so a thread calling through the slot meanwhile gets either the old or
    // the new pointer, whole.
    InterlockedExchangePointer(slot, value);
    // VirtualProtect fails without somewhere to store the previous protection, so the variable
    // serves as both input and output.
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

}  // namespace test_support
