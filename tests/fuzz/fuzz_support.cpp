// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

bool ReadModel(const rebind::ByteView& file, rebind::ImageModel* model, std::string* error)
{
    rebind::Expected<rebind::ImageModel> read = rebind::ReadImage(file);
    if (!read) {
        *error = read.TakeError().Text;
        return false;
    }
    *model = std::move(*read);
    return true;
}

void Fail(const char* target, const std::string& what)
{
    std::fprintf(stderr, "fuzz_%s: %s\n", target, what.c_str());
    std::abort();
}

const Json* Json::Member(const std::string& key) const
{
    for (const auto& member : Members) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

namespace {

// Nesting past this is taken as an error rather than followed (the tool's
// documents are a few levels deep).
constexpr int MaxDepth = 64;

struct Parser {
    const std::string& Text;
    std::size_t At = 0;
    std::string Error;

    // Each false with Error set, at the first break of the grammar.
    bool Fail(const std::string& what);
    void Space();
    bool Literal(const char* word);
    static int Hex(char c);  // -1 for no hex digit
    bool String(std::string* out);
    bool Digits();
    bool Number(std::string* out);
    // A list of elements between open and close, separated by commas.
    template <class Element>
    bool List(char close, Element element);
    bool Value(Json* v, int depth);
};

bool Parser::Fail(const std::string& what)
{
    if (Error.empty()) {
        Error = what + " at byte " + std::to_string(At);
    }
    return false;
}

void Parser::Space()
{
    while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t' || Text[At] == '\n' || Text[At] == '\r')) {
        ++At;
    }
}

bool Parser::Literal(const char* word)
{
    const std::string w(word);
    if (Text.compare(At, w.size(), w) != 0) {
        return Fail("expected " + w);
    }
    At += w.size();
    return true;
}

int Parser::Hex(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

bool Parser::String(std::string* out)
{
    if (At >= Text.size() || Text[At] != '"') {
        return Fail("expected a string");
    }
    ++At;
    for (;;) {
        if (At >= Text.size()) {
            return Fail("unterminated string");
        }
        const auto c = static_cast<unsigned char>(Text[At++]);
        if (c == '"') {
            return true;
        }
        if (c < 0x20 || c > 0x7E) {
            return Fail("a byte outside printable ASCII in a string");
        }
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            continue;
        }
        if (At >= Text.size()) {
            return Fail("unterminated escape");
        }
        const char e = Text[At++];
        switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            unsigned value = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = At < Text.size() ? Hex(Text[At]) : -1;
                if (h < 0) {
                    return Fail("a \\u escape without four hex digits");
                }
                value = value * 16 + static_cast<unsigned>(h);
                ++At;
            }
            if (value > 0xFF) {
                return Fail("a \\u escape above \\u00ff");
            }
            out->push_back(static_cast<char>(value));
            break;
        }
        default: return Fail("an unknown escape");
        }
    }
}

bool Parser::Digits()
{
    const std::size_t from = At;
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') {
        ++At;
    }
    return At > from || Fail("expected a digit");
}

bool Parser::Number(std::string* out)
{
    const std::size_t from = At;
    if (At < Text.size() && Text[At] == '-') {
        ++At;
    }
    if (At < Text.size() && Text[At] == '0') {
        ++At;
    } else if (!Digits()) {
        return false;
    }
    if (At < Text.size() && Text[At] == '.') {
        ++At;
        if (!Digits()) {
            return false;
        }
    }
    if (At < Text.size() && (Text[At] == 'e' || Text[At] == 'E')) {
        ++At;
        if (At < Text.size() && (Text[At] == '+' || Text[At] == '-')) {
            ++At;
        }
        if (!Digits()) {
            return false;
        }
    }
    *out = Text.substr(from, At - from);
    return true;
}

template <class Element>
bool Parser::List(char close, Element element)
{
    ++At;
    Space();
    if (At < Text.size() && Text[At] == close) {
        ++At;
        return true;
    }
    for (;;) {
        Space();
        if (!element()) {
            return false;
        }
        Space();
        if (At < Text.size() && Text[At] == ',') {
            ++At;
            continue;
        }
        if (At < Text.size() && Text[At] == close) {
            ++At;
            return true;
        }
        return Fail(std::string("expected , or ") + close);
    }
}

bool Parser::Value(Json* v, int depth)
{
    if (depth > MaxDepth) {
        return Fail("nested too deep");
    }
    Space();
    if (At >= Text.size()) {
        return Fail("expected a value");
    }
    switch (Text[At]) {
    case '{':
        v->Type = Json::Kind::Object;
        return List('}', [&] {
            std::pair<std::string, Json> member;
            if (!String(&member.first)) {
                return false;
            }
            Space();
            if (At >= Text.size() || Text[At] != ':') {
                return Fail("expected :");
            }
            ++At;
            if (!Value(&member.second, depth + 1)) {
                return false;
            }
            v->Members.push_back(std::move(member));
            return true;
        });
    case '[':
        v->Type = Json::Kind::Array;
        return List(']', [&] {
            v->Items.emplace_back();
            return Value(&v->Items.back(), depth + 1);
        });
    case '"': v->Type = Json::Kind::String; return String(&v->Text);
    case 't':
        v->Type = Json::Kind::Bool;
        v->Truth = true;
        return Literal("true");
    case 'f': v->Type = Json::Kind::Bool; return Literal("false");
    case 'n': v->Type = Json::Kind::Null; return Literal("null");
    default: v->Type = Json::Kind::Number; return Number(&v->Text);
    }
}

}  // namespace

bool ParseJson(const std::string& text, Json* value, std::string* error)
{
    Parser parser{text, 0, std::string()};
    *value = Json();
    bool ok = parser.Value(value, 0);
    parser.Space();
    if (ok && parser.At != text.size()) {
        ok = parser.Fail("text after the document");
    }
    if (!ok) {
        *error = parser.Error;
    }
    return ok;
}

void Strings(const Json& value, std::vector<std::string>* out)
{
    if (value.Type == Json::Kind::String) {
        out->push_back(value.Text);
    }
    for (const Json& item : value.Items) {
        Strings(item, out);
    }
    for (const auto& member : value.Members) {
        Strings(member.second, out);
    }
}

}  // namespace fuzz
