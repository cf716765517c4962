// SPDX-License-Identifier: MIT
// The target fixtures: a program, or a DLL (ONE_DLL), built for the i486
// with no C runtime, holding one instruction of interest, chosen by the
// macro ONE_<NAME> (ONE_CMOVS: five CMOVs); never run. ONE_CLEAN holds the i486's instructions
// that look newer (fstsw and fnstsw, bsf, pause, the one-byte nop).
// ONE_KEYED takes NtWaitForKeyedEvent from ntdll.dll and ExitProcess from
// kernel32.dll; ONE_SHARED calls Shared, of shared.dll; ONE_SSE2_USER
// calls Sse2Work, of sse2.dll.
typedef void* HANDLE;

#if defined(ONE_CMOV)
#define INSTRUCTION "cmovel %ecx, %eax"
#elif defined(ONE_CMOVS)
#define INSTRUCTION \
    "cmovel %ecx, %eax\n\tcmovel %ecx, %eax\n\tcmovel %ecx, %eax\n\tcmovel %ecx, %eax\n\tcmovel %ecx, %eax"
#elif defined(ONE_FCOMI)
#define INSTRUCTION "fcomi %st(1), %st"
#elif defined(ONE_CPUID)
#define INSTRUCTION "cpuid"
#elif defined(ONE_RDTSC)
#define INSTRUCTION "rdtsc"
#elif defined(ONE_CMPXCHG8B)
#define INSTRUCTION "cmpxchg8b (%esi)"
#elif defined(ONE_FSTSW)
#define INSTRUCTION "fstsw %ax"
#elif defined(ONE_TZCNT)
#define INSTRUCTION "tzcnt %ecx, %eax"
#elif defined(ONE_NOPL)
#define INSTRUCTION "nopl 0(%eax,%eax,1)"
#elif defined(ONE_UD2)
#define INSTRUCTION "ud2"
#elif defined(ONE_MMX)
#define INSTRUCTION "paddb %mm1, %mm0"
#elif defined(ONE_SSE)
#define INSTRUCTION "addps %xmm1, %xmm0"
#elif defined(ONE_SSE2)
#define INSTRUCTION "paddq %xmm1, %xmm0"
#elif defined(ONE_CLEAN)
#define INSTRUCTION "fstsw %ax\n\tfnstsw %ax\n\tbsf %ecx, %eax\n\tpause\n\tnop"
#else
#define INSTRUCTION "nop"
#endif

#ifdef ONE_KEYED
long __stdcall NtWaitForKeyedEvent(HANDLE, void*, unsigned char, void*);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
#endif
#ifdef ONE_SHARED
__declspec(dllimport) int Shared(void);
#endif
#ifdef ONE_SSE2_USER
__declspec(dllimport) int Sse2Work(void);
#endif

static int Work(void)
{
    // Basic asm, whose registers the compiler does not track: the fixture
    // is only read, never run.
    int value = 0;
    __asm__ volatile(INSTRUCTION);
#ifdef ONE_KEYED
    value += (int)NtWaitForKeyedEvent(0, 0, 0, 0);
    ExitProcess(0);
#endif
#ifdef ONE_SHARED
    value += Shared();
#endif
#ifdef ONE_SSE2_USER
    value += Sse2Work();
#endif
    return value;
}

#ifdef ONE_DLL
__declspec(dllexport) int Sse2Work(void)
{
    return Work();
}

#ifdef ONE_SHARED_DLL
// Needs a kernel32.dll function the stand-in 2000 system lacks.
__declspec(dllimport) unsigned long long __stdcall GetTickCount64(void);
__declspec(dllexport) int Shared(void)
{
    return (int)GetTickCount64();
}
#endif

int __stdcall OneDllEntry(HANDLE instance, unsigned long reason, void* reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
#else
int OneEntry(void)
{
    return Work();
}
#endif
