// SPDX-License-Identifier: MIT
// The exports as the loader and a caller's stack see them.
#include <gtest/gtest.h>

#include <cstdint>

#include "case_names.h"
#include "keyed_calls.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using namespace test_support;

namespace {

// Pushes the four words (the first argument last, as a caller does), calls
// entry, and returns how many bytes the callee removed from the stack.
uint32_t BytesRemovedByCallee(FARPROC entry, const uint32_t (&words)[4], uint32_t pushed)
{
    // esp is kept in ebx (which the callee preserves) and restored from it
    // whatever the callee removed; eax ends as the change in esp across the
    // pushes and the call together.
    int32_t delta = 0;
    uint32_t count = pushed;
    __asm__ volatile(
        "movl %%esp, %%ebx\n\t"
        "1:\n\t"
        "pushl -4(%[words],%%ecx,4)\n\t"
        "loop 1b\n\t"
        "call *%[entry]\n\t"
        "movl %%esp, %%eax\n\t"
        "movl %%ebx, %%esp\n\t"
        "subl %%ebx, %%eax\n\t"
        : "=a"(delta), "+c"(count)
        : [words] "S"(words), [entry] "D"(entry)
        : "ebx", "edx", "memory", "cc");
    return static_cast<uint32_t>(delta + static_cast<int32_t>(4 * pushed));
}

struct ExportCase {
    const char* Name;
    WORD Ordinal;
    uint32_t ArgumentBytes;
};

class ExportTest : public testing::TestWithParam<ExportCase> {};

TEST_P(ExportTest, IsFoundByNameAndOrdinalAndRemovesItsOwnArguments)
{
    const ExportCase& c = GetParam();
    HMODULE module = GetModuleHandleW(L"tesmo.dll");
    ASSERT_NE(module, nullptr);
    const FARPROC byName = GetProcAddress(module, c.Name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(c.Ordinal))), byName);

    HANDLE made = nullptr;
    int64_t poll = 0;
    // Create and open: (&made, 0, null[, 0]); wait and release: (null, key, 0, &poll).
    const bool makesHandle = c.Ordinal <= 2;
    const uint32_t words[4] = {
        makesHandle ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&made)) : 0u,
        makesHandle ? 0u : 0xA000u,
        0u,
        makesHandle ? 0u : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&poll)),
    };
    EXPECT_EQ(BytesRemovedByCallee(byName, words, c.ArgumentBytes / 4), c.ArgumentBytes);
    if (makesHandle) {
        EXPECT_NE(made, nullptr);
        EXPECT_TRUE(CloseHandle(made));
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportTest,
                         testing::Values(ExportCase{"NtCreateKeyedEvent", 1, 16}, ExportCase{"NtOpenKeyedEvent", 2, 12},
                                         ExportCase{"NtReleaseKeyedEvent", 3, 16},
                                         ExportCase{"NtWaitForKeyedEvent", 4, 16}),
                         CaseName{});

// The program imports the functions by name from tesmo.dll, as clients do.
TEST(Exports, TheProgramsImportsResolveToTheModule)
{
    HMODULE module = GetModuleHandleW(L"tesmo.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(&NtWaitForKeyedEvent),
              reinterpret_cast<void*>(GetProcAddress(module, "NtWaitForKeyedEvent")));
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "RendezvousOnKey"), nullptr);
}

}  // namespace
