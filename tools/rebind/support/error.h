// SPDX-License-Identifier: MIT
// The one way every stage of tesmo-rebind reports a failure: an Error, with
// a kind a caller can branch on and a text for the user, returned (never an
// out-parameter, never an exception). A level that passes an error up adds
// what it was doing in front of the text (Context), so the text reads from
// the outermost step in: "import directory: truncated: ...".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rebind {

enum class ErrorKind {
    Truncated,    // the file ends before what its headers announce
    Corrupt,      // a field contradicts the format or another field
    Refused,      // readable, but the tool will not do this safely
    Unsupported,  // well formed, but a form the tool does not handle
    System,       // the system refused (a file, a folder, a rename)
};

struct Error {
    ErrorKind Kind;
    std::string Text;  // the user's words, without the file's name
};

// What a step that can fail but gives nothing back returns: empty when it
// did what it was asked.
using Failure = std::optional<Error>;

// value or the error that stopped it.
template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : State(std::move(value)) {}
    Expected(Error error) : State(std::move(error)) {}

    bool HasValue() const { return State.index() == 0; }
    explicit operator bool() const { return HasValue(); }

    // Must only be called when HasValue() (resp. not).
    T& Value() { return std::get<0>(State); }
    const T& Value() const { return std::get<0>(State); }
    T& operator*() { return Value(); }
    const T& operator*() const { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }
    const Error& TakeError() const { return std::get<1>(State); }

private:
    std::variant<T, Error> State;
};

inline Error MakeError(ErrorKind kind, std::string text)
{
    return Error{kind, std::move(text)};
}

// error with what the caller was doing put in front: "context: text". The
// kind stays: a truncated table is truncated whoever reads it.
inline Error Context(Error error, const std::string& context)
{
    error.Text = context + ": " + error.Text;
    return error;
}

// The name of a kind, as the JSON document and the tests spell it.
inline const char* KindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Truncated: return "truncated";
    case ErrorKind::Corrupt: return "corrupt";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::System: return "system";
    }
    return "unknown";
}

}  // namespace rebind
