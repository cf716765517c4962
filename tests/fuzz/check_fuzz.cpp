// SPDX-License-Identifier: MIT
// The check of one image on any bytes, as --check runs it: a status 0, 1
// or 2, never nothing said; a refusal is one line, the reader's reason; an
// image read gets a line per function first, in their order; and the check
// of an image read gives the same lines and status as the check of its
// model, and without its not-imported lines the same lines but those.
#include "check/check.h"
#include "fuzz_support.h"
#include "image_mutator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const rebind::ByteView view = fuzz::View(data, size);
    std::vector<std::string> lines;
    const rebind::Status status = rebind::CheckImage(view, &lines);
    if (status != rebind::StatusOk && status != rebind::StatusElsewhere && status != rebind::StatusError) {
        fuzz::Fail("check", "status " + std::to_string(status));
    }
    rebind::ImageModel model;
    std::string error;
    if (!fuzz::ReadModel(view, &model, &error)) {
        if (status != rebind::StatusError || lines.size() != 1 || lines[0] != error) {
            fuzz::Fail("check", "a refused image not told as the reader's one reason: " + error);
        }
        return 0;
    }
    // One line per function at least, then the look-ups and ordinals.
    if (status == rebind::StatusError || lines.size() < rebind::KeyedFunctionCount) {
        fuzz::Fail("check", "an image read, checked as unreadable or with too few lines");
    }
    for (int f = 0; f < rebind::KeyedFunctionCount; ++f) {
        const std::string head = std::string(rebind::KeyedFunctions[f]) + ": ";
        if (lines[static_cast<std::size_t>(f)].compare(0, head.size(), head) != 0) {
            fuzz::Fail("check", "line " + std::to_string(f) + " is not " + rebind::KeyedFunctions[f] + "'s");
        }
    }
    std::vector<std::string> again;
    if (rebind::CheckModel(model, &again) != status || again != lines) {
        fuzz::Fail("check", "the check of the model differs from the check of the bytes");
    }
    // Without the not-imported lines (a check without --verbose): the same
    // lines but those, and the same status.
    std::vector<std::string> said, left;
    for (const std::string& line : lines) {
        if (line.size() < 14 || line.compare(line.size() - 14, 14, ": not imported") != 0) {
            said.push_back(line);
        }
    }
    if (rebind::CheckModel(model, &left, rebind::NotImported::Left) != status || left != said) {
        fuzz::Fail("check", "the check without its not-imported lines differs in more than those");
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    return fuzz::MutateImage(data, size, maxSize, seed);
}
