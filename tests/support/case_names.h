/* SPDX-License-Identifier: MIT */
// The names of a table's cases in the names of its tests: each row by its
// Name, a side by its SideName, a combination by its parts.
//
//     INSTANTIATE_TEST_SUITE_P(Prefix, SomeTest, testing::ValuesIn(Rows), CaseName{});
#ifndef TESMO_CASE_NAMES_H
#define TESMO_CASE_NAMES_H

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "keyed_calls.h"

namespace test_support {

inline std::string NameText(const char* name)
{
    return name;
}

// A wide name (a version resource's key) is plain ASCII.
inline std::string NameText(const wchar_t* name)
{
    std::string text;
    for (; *name != 0; ++name) {
        text += static_cast<char>(*name);
    }
    return text;
}

inline std::string NameOf(Side side)
{
    return SideName(side);
}

template <typename Case>
std::string NameOf(const Case& row)
{
    return NameText(row.Name);
}

// A row of combined tables (testing::Combine): its parts' names, joined by
// underscores.
template <typename... Parts>
std::string NameOf(const std::tuple<Parts...>& row)
{
    return std::apply(
        [](const auto& first, const auto&... rest) { return (NameOf(first) + ... + ("_" + NameOf(rest))); }, row);
}

struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return NameOf(info.param);
    }
};

}  // namespace test_support

#endif
