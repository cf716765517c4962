// SPDX-License-Identifier: MIT
// A DLL that exports NtWaitForKeyedEvent of its own and keeps the names of
// its exports in a table besides the export directory, as a DLL that traces
// its calls does: names no look-up at run time uses. Linked with
// minimal_image.c (MINIMAL_NO_IMPORTS) and own_export.def. Never run.
typedef long NTSTATUS;

__attribute__((used)) const char* const OwnExportNames[] = {"NtWaitForKeyedEvent"};

NTSTATUS __stdcall NtWaitForKeyedEvent(void* handle, void* key, unsigned char alertable, void* timeout)
{
    (void)handle;
    (void)key;
    (void)alertable;
    (void)timeout;
    return 0;
}
