// SPDX-License-Identifier: MIT
// The module's version resource, read as Windows programs read it: through
// version.dll, from the tesmo.dll this program loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_names.h"
#include "tesmo.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using test_support::CaseName;

namespace {

std::wstring LoadedModulePath()
{
    // GetModuleHandleW only finds a module that is already loaded and loads nothing itself. When
    // there is none, the path comes back empty, and the set-up stops there.
    HMODULE module = GetModuleHandleW(L"tesmo.dll");
    if (module == nullptr) {
        return {};
    }
    std::vector<wchar_t> path(MAX_PATH);
    // The length returned leaves out the terminating null, so the string holds just the path. A
    // failed call returns 0 and so gives an empty string too.
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), length);
}

class VersionResource : public testing::Test {
protected:
    // Runs once for each suite, so once for the plain tests and again for the parameterized ones,
    // whose fixture derives from this one. Each run fills Block afresh.
    static void SetUpTestSuite()
    {
        // A call, so that the program imports the module: the file read is the
        // one its calls reach.
        LARGE_INTEGER poll;
        // A timeout of zero makes the call a poll: with nobody waiting on the key it returns at
        // once with 0x102, STATUS_TIMEOUT, instead of blocking the suite.
        poll.QuadPart = 0;
        ASSERT_EQ(NtReleaseKeyedEvent(nullptr, reinterpret_cast<PVOID>(0xF00), FALSE, &poll), 0x102);
        const std::wstring path = LoadedModulePath();
        ASSERT_FALSE(path.empty());
        DWORD ignored = 0;
        // The size is 0 when the file has no version resource, or when it can't be read.
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource";
        Block.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, Block.data()));
    }

    // The value at a VerQueryValueW path, and its length in the unit of its kind.
    static const void* Query(const wchar_t* subBlock, UINT* length)
    {
        void* value = nullptr;
        *length = 0;
        // The pointer handed out points into Block and is no copy, so it holds only as long as
        // Block is neither resized nor refilled. The length counts characters for the strings, and
        // bytes for the fixed part and the translation list.
        return VerQueryValueW(Block.data(), subBlock, &value, length) ? value : nullptr;
    }

    static std::vector<unsigned char> Block;
};

std::vector<unsigned char> VersionResource::Block;

// The header's TESMO_VERSION_* as the resource writes them: MAJOR.MINOR.PATCH.0.
constexpr DWORD HeaderVersionMS = (TESMO_VERSION_MAJOR << 16) | TESMO_VERSION_MINOR;
// Each DWORD packs two 16-bit numbers, the earlier one in the high half. A version 1.2.3 gives
// 0x00010002 for the upper DWORD and 0x00030000 for this one, its low half being the fourth
// number, 0.
constexpr DWORD HeaderVersionLS = TESMO_VERSION_PATCH << 16;
#define TESMO_WIDEN(text) L##text
#define TESMO_WIDE_STRING(number) TESMO_WIDEN(#number)
#define TESMO_DOTTED(major, minor, patch) \
    TESMO_WIDE_STRING(major) L"." TESMO_WIDE_STRING(minor) L"." TESMO_WIDE_STRING(patch) L".0"
const wchar_t* const HeaderVersionText = TESMO_DOTTED(TESMO_VERSION_MAJOR, TESMO_VERSION_MINOR, TESMO_VERSION_PATCH);

TEST_F(VersionResource, FixedPartIsTheHeadersVersionOfADll)
{
    UINT length = 0;
    // A lone backslash is the root block, which holds the VS_FIXEDFILEINFO.
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, HeaderVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, HeaderVersionLS);
    EXPECT_EQ(fixed->dwProductVersionMS, HeaderVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, HeaderVersionLS);
    // Only the flag bits set in the mask are valid, so the others are cut off before the
    // comparison.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "the shipped module is no debug build";
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

// The image header's version field is the format's: 1.0, whatever the release.
TEST_F(VersionResource, ImageVersionOfTheLoadedModuleStaysOnePointZero)
{
    // A module handle is the address the image is mapped at, so its headers can be read in place,
    // without opening the file.
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(L"tesmo.dll"));
    ASSERT_NE(base, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.MajorImageVersion, 1);
    EXPECT_EQ(nt->OptionalHeader.MinorImageVersion, 0);
}

TEST_F(VersionResource, OffersOneTranslationUsEnglishUnicode)
{
    UINT length = 0;
    const auto* translations = static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation", &length));
    ASSERT_NE(translations, nullptr);
    // The length is in bytes: 4 means exactly one pair of language and code page.
    ASSERT_EQ(length, 2 * sizeof(WORD));
    EXPECT_EQ(translations[0], 0x0409);
    // Code page 1200 is 0x04B0. Together with language 0x0409 it makes 040904B0, the name of the
    // string table that the string tests look in.
    EXPECT_EQ(translations[1], 1200);
}

struct StringCase {
    const wchar_t* Name;
    const wchar_t* Value;  // null: any value that is not empty
};

class VersionStrings : public VersionResource, public testing::WithParamInterface<StringCase> {};

TEST_P(VersionStrings, HasItsValue)
{
    const StringCase& c = GetParam();
    // For ProductName the path is \StringFileInfo\040904B0\ProductName. A string filed under
    // another language or code page counts as missing.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.Name;
    UINT length = 0;
    const auto* value = static_cast<const wchar_t*>(Query(path.c_str(), &length));
    ASSERT_NE(value, nullptr) << "missing";
    const std::wstring text(value);
    if (c.Value != nullptr) {
        EXPECT_EQ(text, c.Value);
    } else {
        EXPECT_FALSE(text.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    VersionResource, VersionStrings,
    testing::Values(StringCase{L"OriginalFilename", L"tesmo.dll"}, StringCase{L"InternalName", L"tesmo"},
                    StringCase{L"FileDescription", nullptr}, StringCase{L"FileVersion", HeaderVersionText},
                    StringCase{L"ProductName", L"tesmo"}, StringCase{L"ProductVersion", HeaderVersionText},
                    StringCase{L"LegalCopyright", L"Copyright (c) 2026 the tesmo authors. MIT License."}),
    CaseName{});

}  // namespace
