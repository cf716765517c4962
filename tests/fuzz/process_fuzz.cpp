// SPDX-License-Identifier: MIT
// The process view with a fuzzed DLL among fixed ones: the fuzzed bytes are
// keyed.dll beside the process fixtures' app.exe (which imports it), then
// the system folder's ntdll.dll (which it imports from), and then the root
// of a process of their own. The view must hold together: every module's parent and
// children in range, every use and missing import of a module of the view,
// the status 0, 1 or 2; its text report says something, and its JSON
// report parses, naming each module as the view does.
#include "check/process_report.h"
#include "check/process_view.h"
#include "fuzz_support.h"
#include "image_mutator.h"
#include "rewrite/rebind.h"

#include <algorithm>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

const std::string Fixtures = FUZZ_PROCESS_FIXTURES;

void Expect(bool ok, const std::string& what)
{
    if (!ok) {
        fuzz::Fail("process", what);
    }
}

void CheckView(const rebind::ProcessView& view)
{
    const auto count = static_cast<int>(view.Modules.size());
    Expect(count >= 1, "a process without its root");
    for (int i = 0; i < count; ++i) {
        const rebind::ModuleNode& node = view.Modules[static_cast<std::size_t>(i)];
        Expect((i == 0) == (node.Parent < 0), "a module without a parent, or a root with one");
        Expect(node.Parent < i, "a module before its parent");
        Expect((node.Kind == rebind::NodeKind::Found) == (node.Image != nullptr && node.Image->Readable),
               "a module found but not read, or read but not found");
        for (const int child : node.Children) {
            Expect(child > i && child < count && view.Modules[static_cast<std::size_t>(child)].Parent == i,
                   "a child that is not the module's");
        }
    }
    for (const rebind::KeyedUse& use : view.Uses) {
        Expect(use.Module >= 0 && use.Module < count, "a use of no module");
        Expect(use.Function >= -1 && use.Function < rebind::KeyedFunctionCount, "a use of no function");
        Expect(use.By != rebind::Supplier::Tesmo || rebind::IsTesmo(use.From),
               "a use said to come from tesmo.dll that comes from " + use.From);
    }
    for (const rebind::MissingImport& missing : view.Missing) {
        Expect(missing.Module >= 0 && missing.Module < count, "a missing import of no module");
    }
    const rebind::Status status = rebind::ProcessStatus(view);
    Expect(status == rebind::StatusOk || status == rebind::StatusElsewhere || status == rebind::StatusError,
           "status " + std::to_string(status));
    std::vector<std::string> lines;
    rebind::DescribeProcess(view, &lines);
    Expect(!lines.empty(), "the report says nothing");
    const std::string text = rebind::ProcessJson(view);
    fuzz::Json json;
    std::string error;
    Expect(fuzz::ParseJson(text, &json, &error), "the JSON report does not parse: " + error + "\n" + text);
    std::vector<std::string> strings;
    fuzz::Strings(json, &strings);
    for (const rebind::ModuleNode& node : view.Modules) {
        Expect(std::find(strings.begin(), strings.end(), node.Name) != strings.end(),
               "the JSON report does not name " + node.Name);
    }
}

// Puts the fuzzed bytes in store as the file at path, read as LoadImage
// reads a file: the store holds it already, so that file is never read.
const rebind::LoadedImage* Place(rebind::ImageStore* store, const std::string& path, const std::uint8_t* data,
                                 std::size_t size)
{
    auto image = std::make_unique<rebind::LoadedImage>();
    image->Path = path;
    image->Bytes.assign(data, data + size);
    image->Readable = fuzz::ReadModel(rebind::ByteView{image->Bytes.data(), image->Bytes.size()}, &image->Model,
                                      &image->Error);
    if (image->Readable) {
        const rebind::Expected<rebind::RewriteAnswer> answer = rebind::WhatRewriteWouldDo(image->Model,
                                                                                          rebind::RebindOptions());
        if (!answer) {
            image->Rewriting = rebind::Rewrite::Refused;
            image->Refusal = answer.TakeError().Text;
        } else if (*answer == rebind::RewriteAnswer::SomethingToDo) {
            image->Rewriting = rebind::Rewrite::Possible;
        }
    }
    const rebind::LoadedImage* placed = image.get();
    store->Images[fs::weakly_canonical(path).string()] = std::move(image);
    return placed;
}

// The process of app.exe, with the system folder, in a store that holds
// the fuzzed bytes as the file at path.
void ProgramWith(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    rebind::ImageStore store;
    Place(&store, path, data, size);
    const rebind::LoadedImage* root = rebind::LoadImage(&store, Fixtures + "/app.exe", true);
    Expect(root->Readable, "the fixture app.exe does not read: " + root->Error);
    rebind::SearchOptions options;
    options.SystemFolders = {Fixtures + "/system"};
    CheckView(rebind::BuildProcess(&store, *root, options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A DLL beside the program, whose forwarders are followed; the system's
    // ntdll.dll, against whose exports the program's imports resolve.
    ProgramWith(Fixtures + "/keyed.dll", data, size);
    ProgramWith(Fixtures + "/system/ntdll.dll", data, size);
    // The root of a process of its own.
    rebind::ImageStore store;
    const rebind::LoadedImage* self = Place(&store, Fixtures + "/keyed.dll", data, size);
    if (self->Readable) {
        CheckView(rebind::BuildProcess(&store, *self, rebind::SearchOptions()));
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    return fuzz::MutateImage(data, size, maxSize, seed);
}
