// SPDX-License-Identifier: MIT
#include "cli/windows_entry.h"

#include "system/file_system.h"
#include "system/wide_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <streambuf>

namespace rebind {

namespace {

// The arguments of a command line, by the rules of the C runtime's own
// parser: the program's name up to a space, or between quotes; then
// arguments between spaces and tabs, where 2n backslashes before a quote
// are n and the quote opens or closes a quoted part, 2n+1 are n and a
// literal quote, "" inside a quoted part is a literal quote, and other
// backslashes are themselves.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line)
{
    std::vector<std::wstring> arguments;
    std::wstring program;
    const wchar_t* p = line;
    if (*p == L'"') {
        for (++p; *p != L'\0' && *p != L'"'; ++p) {
            program.push_back(*p);
        }
        if (*p == L'"') {
            ++p;
        }
    } else {
        for (; *p != L'\0' && *p != L' ' && *p != L'\t'; ++p) {
            program.push_back(*p);
        }
    }
    arguments.push_back(program);
    for (;;) {
        while (*p == L' ' || *p == L'\t') {
            ++p;
        }
        if (*p == L'\0') {
            return arguments;
        }
        std::wstring argument;
        bool quoted = false;
        while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
            std::size_t slashes = 0;
            while (*p == L'\\') {
                ++slashes;
                ++p;
            }
            if (*p != L'"') {
                argument.append(slashes, L'\\');
                if (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
                    argument.push_back(*p++);
                }
                continue;
            }
            argument.append(slashes / 2, L'\\');
            if (slashes % 2 == 1) {
                argument.push_back(L'"');
            } else if (quoted && p[1] == L'"') {
                argument.push_back(L'"');
                ++p;
            } else {
                quoted = !quoted;
            }
            ++p;
        }
        arguments.push_back(argument);
    }
}

// text in upper case, as Windows compares file names.
std::wstring Upper(const std::wstring& text)
{
    if (text.empty()) {
        return text;
    }
    std::wstring upper(text.size(), L'\0');
    const int size = static_cast<int>(text.size());
    return LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, text.data(), size, &upper[0], size) == size ? upper
                                                                                                            : text;
}

// Whether name matches pattern, both in upper case: * any run of
// characters, ? any one.
bool Matches(const std::wstring& name, const std::wstring& pattern)
{
    std::size_t n = 0, p = 0, star = std::wstring::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') {
        ++p;
    }
    return p == pattern.size();
}

// A stream's bytes, UTF-8, written a line at a time to a handle: to a
// console as wide characters, a character cut by the end of the buffer
// kept for the next write; to anything else as they are.
class WindowsOutput : public std::streambuf {
public:
    explicit WindowsOutput(DWORD which) : Handle(GetStdHandle(which))
    {
        DWORD mode = 0;
        Console = Handle != INVALID_HANDLE_VALUE && Handle != nullptr && GetConsoleMode(Handle, &mode);
    }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            Pending.push_back(static_cast<char>(c));
            if (c == '\n') {
                Flush();
            }
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        Pending.append(text, static_cast<std::size_t>(count));
        if (std::find(text, text + count, '\n') != text + count) {
            Flush();
        }
        return count;
    }

    int sync() override
    {
        Flush();
        return 0;
    }

private:
    void Flush()
    {
        if (Pending.empty()) {
            return;
        }
        std::size_t complete = Pending.size();
        if (Console) {
            // Back to the start of a last sequence that is cut short.
            std::size_t start = complete;
            while (start > 0 && complete - start < 4 &&
                   (static_cast<unsigned char>(Pending[start - 1]) & 0xC0) == 0x80) {
                --start;
            }
            if (start > 0) {
                const unsigned char lead = static_cast<unsigned char>(Pending[start - 1]);
                const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
                if (length > 1 && complete - (start - 1) < length) {
                    complete = start - 1;
                }
            }
            const std::wstring wide = Wide(Pending.substr(0, complete));
            for (std::size_t done = 0; done < wide.size();) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
                if (!WriteConsoleW(Handle, wide.data() + done, chunk, &written, nullptr) || written == 0) {
                    break;
                }
                done += written;
            }
        } else {
            for (std::size_t done = 0; done < complete;) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(complete - done, 1u << 16));
                if (!WriteFile(Handle, Pending.data() + done, chunk, &written, nullptr) || written == 0) {
                    break;
                }
                done += written;
            }
        }
        Pending.erase(0, complete);
    }

    HANDLE Handle;
    bool Console = false;
    std::string Pending;
};

}  // namespace

std::vector<std::string> WindowsArguments()
{
    std::vector<std::string> arguments;
    for (const std::wstring& argument : SplitCommandLine(GetCommandLineW())) {
        arguments.push_back(Utf8(argument));
    }
    return arguments;
}

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments, std::vector<std::string>* unmatched)
{
    std::vector<std::string> expanded;
    for (const std::string& argument : arguments) {
        const std::string pattern = NameOf(argument);
        if (pattern.find_first_of("*?") == std::string::npos) {
            expanded.push_back(argument);
            continue;
        }
        const std::string folder = FolderOf(argument);
        const std::wstring upperPattern = Upper(Wide(pattern));
        std::vector<std::string> matching;
        if (const Expected<std::vector<std::string>> names = ListFolder(folder)) {
            for (const std::string& name : *names) {
                if (Matches(Upper(Wide(name)), upperPattern)) {
                    matching.push_back(name);
                }
            }
        }
        std::sort(matching.begin(), matching.end());
        if (matching.empty()) {
            unmatched->push_back(argument);
        }
        for (const std::string& name : matching) {
            expanded.push_back(JoinPath(folder, name));
        }
    }
    return expanded;
}

void UseWindowsOutput()
{
    // Never freed: the streams flush through them as the process ends.
    std::cout.rdbuf(new WindowsOutput(STD_OUTPUT_HANDLE));
    std::cerr.rdbuf(new WindowsOutput(STD_ERROR_HANDLE));
}

}  // namespace rebind
