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
    bool Hex4(unsigned* value);
    static void AppendUtf8(unsigned point, std::string* out);
    bool Utf8(unsigned char lead, std::string* out);  // lead read already
    bool Escape(std::string* out);                    // after its backslash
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

bool Parser::Hex4(unsigned* value)
{
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = At < Text.size() ? Hex(Text[At]) : -1;
        if (h < 0) {
            return Fail("a \\u escape without four hex digits");
        }
        *value = *value * 16 + static_cast<unsigned>(h);
        ++At;
    }
    return true;
}

void Parser::AppendUtf8(unsigned point, std::string* out)
{
    auto put = [out](unsigned byte) { out->push_back(static_cast<char>(byte)); };
    if (point < 0x80) {
        put(point);
    } else if (point < 0x800) {
        put(0xC0 | point >> 6);
        put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        put(0xE0 | point >> 12);
        put(0x80 | (point >> 6 & 0x3F));
        put(0x80 | (point & 0x3F));
    } else {
        put(0xF0 | point >> 18);
        put(0x80 | (point >> 12 & 0x3F));
        put(0x80 | (point >> 6 & 0x3F));
        put(0x80 | (point & 0x3F));
    }
}

bool Parser::Utf8(unsigned char lead, std::string* out)
{
    const std::size_t from = At - 1;
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || from + static_cast<std::size_t>(length) > Text.size()) {
        return Fail("a byte that begins no UTF-8 sequence in a string");
    }
    unsigned point = lead & (0x7Fu >> length);
    for (int k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(Text[from + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
            return Fail("a UTF-8 sequence cut short in a string");
        }
        point = point << 6 | (c & 0x3Fu);
    }
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return Fail("an overlong, surrogate or out-of-range UTF-8 sequence in a string");
    }
    out->append(Text, from, static_cast<std::size_t>(length));
    At = from + static_cast<std::size_t>(length);
    return true;
}

bool Parser::Escape(std::string* out)
{
    if (At >= Text.size()) {
        return Fail("unterminated escape");
    }
    const char e = Text[At++];
    switch (e) {
    case '"': out->push_back('"'); return true;
    case '\\': out->push_back('\\'); return true;
    case '/': out->push_back('/'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'u': break;
    default: return Fail("an unknown escape");
    }
    unsigned value;
    if (!Hex4(&value)) {
        return false;
    }
    // A lone low surrogate \udc80 to \udcff stands for the byte it ends
    // in, as Python's "surrogateescape" reads it; a pair is one character.
    if (value >= 0xDC80 && value <= 0xDCFF) {
        out->push_back(static_cast<char>(value & 0xFF));
        return true;
    }
    if (value >= 0xD800 && value <= 0xDBFF) {
        unsigned low;
        if (Text.compare(At, 2, "\\u") != 0 || (At += 2, !Hex4(&low)) || low < 0xDC00 || low > 0xDFFF) {
            return Fail("a high surrogate without its low one");
        }
        AppendUtf8(0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00), out);
        return true;
    }
    if (value >= 0xDC00 && value <= 0xDFFF) {
        return Fail("a lone low surrogate that stands for no byte");
    }
    AppendUtf8(value, out);
    return true;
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
        if (c < 0x20) {
            return Fail("a control character in a string");
        }
        if (c >= 0x80 ? !Utf8(c, out) : c == '\\' ? !Escape(out) : (out->push_back(static_cast<char>(c)), false)) {
            return false;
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
