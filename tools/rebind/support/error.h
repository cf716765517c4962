// SPDX-License-Identifier: MIT
// The one way every stage of tesmo-rebind reports a failure: an Error, with
// a kind a caller can branch on and a text for the user, returned (never an
// out-parameter, never an exception). The kind is made with its words: the
// makers below put "truncated: ", "corrupt: " or "refused: " in front, so a
// text and its kind never disagree. A level that passes an error up adds
// what it was doing in front of the text (Context), so the text reads from
// the outermost step in: "cannot write OUT: Permission denied".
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
    std::string Text;  // the user's words, the kind's among them, without the file's name
};

// What a step that can fail but gives nothing back returns: empty when it
// did what it was asked.
using Failure = std::optional<Error>;

// A value, or the error that stopped it.
template <typename T>
class [[nodiscard]] Expected {
public:
    // By reference, so that "return value;" of a local moves it (a
    // constructor by value would copy it, in C++17).
    Expected(const T& value) : State(value) {}
    Expected(T&& value) : State(std::move(value)) {}
    Expected(const Error& error) : State(error) {}
    Expected(Error&& error) : State(std::move(error)) {}

    bool HasValue() const { return State.index() == 0; }
    explicit operator bool() const { return HasValue(); }

    // Value() only when HasValue(), TakeError() only when not: the other is
    // a programming error (std::bad_variant_access).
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

// An error of kind whose text is text as given: the makers below are the
// ones to use, which give each kind its words.
inline Error MakeError(ErrorKind kind, std::string text)
{
    return Error{kind, std::move(text)};
}

// "truncated: what", "corrupt: what", "refused: what": what the user reads
// for these kinds. An image that is not one, or a form the tool does not
// handle, is said as it is (Unsupported); so is what the system said.
inline Error TruncatedError(const std::string& what)
{
    return MakeError(ErrorKind::Truncated, "truncated: " + what);
}
inline Error CorruptError(const std::string& what)
{
    return MakeError(ErrorKind::Corrupt, "corrupt: " + what);
}
inline Error RefusedError(const std::string& what)
{
    return MakeError(ErrorKind::Refused, "refused: " + what);
}
inline Error UnsupportedError(std::string what)
{
    return MakeError(ErrorKind::Unsupported, std::move(what));
}
inline Error SystemError(std::string what)
{
    return MakeError(ErrorKind::System, std::move(what));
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
