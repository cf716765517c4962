// SPDX-License-Identifier: MIT
// The JSON writer on any bytes: the input split at each 0xFF byte into
// names (a file's bytes, as an image or a path holds them), written as the
// reports write them, must parse as JSON, every name coming back byte for
// byte, in order, with the values around them.
#include "check/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> names(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            names.emplace_back();
        } else {
            names.back().push_back(static_cast<char>(data[i]));
        }
    }
    // An object of each name, then the array of them all: what the reports
    // are made of.
    std::vector<std::string> values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        values.push_back("{" + rebind::JsonString("name") + ": " + rebind::JsonString(names[i]) + ", " +
                         rebind::JsonString("even") + ": " + rebind::JsonBool(i % 2 == 0) + "}");
    }
    const std::string document = rebind::JsonArray({rebind::JsonArray(values), rebind::JsonStrings(names)});
    fuzz::Json json;
    std::string error;
    if (!fuzz::ParseJson(document, &json, &error)) {
        fuzz::Fail("json", "the document does not parse: " + error);
    }
    if (json.Type != fuzz::Json::Kind::Array || json.Items.size() != 2 || json.Items[0].Items.size() != names.size() ||
        json.Items[1].Items.size() != names.size()) {
        fuzz::Fail("json", "the document's arrays lost or gained an element");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fuzz::Json& object = json.Items[0].Items[i];
        const fuzz::Json* name = object.Member("name");
        const fuzz::Json* even = object.Member("even");
        if (name == nullptr || name->Text != names[i] || json.Items[1].Items[i].Text != names[i]) {
            fuzz::Fail("json", "name " + std::to_string(i) + " does not come back as written");
        }
        if (even == nullptr || even->Type != fuzz::Json::Kind::Bool || even->Truth != (i % 2 == 0)) {
            fuzz::Fail("json", "a value beside a name changed");
        }
    }
    return 0;
}
