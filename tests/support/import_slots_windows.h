/* SPDX-License-Identifier: MIT */
// A module's import-address-table entries, found and rewritten: how the tests
// under Windows put a double in place of a kernel32 call, in tesmo.dll (the
// kernel faults) or in the test program itself (the kernel services'
// contract).
#ifndef TESMO_IMPORT_SLOTS_WINDOWS_H
#define TESMO_IMPORT_SLOTS_WINDOWS_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace test_support {

// The import-address-table entry through which module calls dll!name, or
// null. Found by name through the import lookup table, which the loader
// leaves as it is; the address table beside it holds the resolved addresses.
void** FindImportSlot(HMODULE module, const char* dll, const char* name);

// Points the entry at value, whatever the page's protection.
void WriteSlot(void** slot, void* value);

}  // namespace test_support

#endif
