// SPDX-License-Identifier: MIT
// A DLL that delay-loads lazy.dll (lld-link /delayload), with a stand-in for
// the delay-load helper, and exports DelayUserValue for a program to import;
// no C runtime; never run.
typedef void* HANDLE;

void LazyFunction(void);

void* __stdcall __delayLoadHelper2(const void* descriptor, void** slot)
{
    (void)descriptor;
    return *slot;
}

__declspec(dllexport) int DelayUserValue(void)
{
    return 1;
}

int __stdcall DelayUserEntry(HANDLE instance, unsigned long reason, void* reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == 0xFFFF) {
        LazyFunction();
    }
    return 1;
}
