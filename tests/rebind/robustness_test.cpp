// SPDX-License-Identifier: MIT
// The check and the rewrite on damaged images, in-process, under the host
// build's sanitizers: every truncation of the first image given, and seeded
// byte flips of each (half of them in the headers and the import tables,
// where a flip changes what is read). Neither may crash or read out of
// bounds (the sanitizers stop the program); every result is a status 0, 1
// or 2, and the one check.h documents where it is known (each image as
// given, its rewrite, its MS-DOS header alone); a rewrite the tool accepts
// passes the check and has nothing more to do. A file cut short is told
// so: whatever of it the check or the rewrite refuses says "truncated" (the
// first image at every length, the others at lengths spread over them,
// their tails included).
//
// robustness_test IMAGE...  (the first is cut at every length)
#include "check/check.h"
#include "rewrite/rebind.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned FlipRunsPerImage = 1500;
constexpr unsigned MaxFlipsPerRun = 4;
constexpr std::uint32_t Seed = 20261220;
constexpr std::size_t CutsPerImage = 256;

int failures = 0;
unsigned outcomes[3] = {};  // rewritten, nothing to do, refused

void Fail(const std::string& what, const std::string& where)
{
    if (++failures <= 20) {
        std::printf("FAIL %s: %s\n", where.c_str(), what.c_str());
    }
}

void Exercise(const std::vector<std::uint8_t>& bytes, const std::string& where)
{
    const rebind::ByteView view{bytes.data(), bytes.size()};
    std::vector<std::string> lines;
    const rebind::Status status = rebind::CheckImage(view, &lines);
    if (status != rebind::StatusOk && status != rebind::StatusElsewhere && status != rebind::StatusError) {
        Fail("check gave status " + std::to_string(status), where);
    }
    if (lines.empty()) {
        Fail("check said nothing", where);
    }
    for (bool strip : {false, true}) {
        rebind::RebindOptions options;
        options.StripSignature = strip;
        std::vector<std::uint8_t> out;
        std::vector<std::string> messages;
        const rebind::RebindOutcome outcome = rebind::RebindImage(view, options, &out, &messages);
        ++outcomes[static_cast<int>(outcome)];
        if (messages.empty()) {
            Fail("the rewrite said nothing", where);
        }
        if (outcome != rebind::RebindOutcome::Rewritten) {
            continue;
        }
        const rebind::ByteView rebound{out.data(), out.size()};
        std::vector<std::string> checked;
        if (rebind::CheckImage(rebound, &checked) == rebind::StatusError) {
            Fail("the rewrite's result fails the check: " + checked.front(), where);
        }
        std::vector<std::uint8_t> again;
        std::vector<std::string> said;
        if (rebind::RebindImage(rebound, options, &again, &said) != rebind::RebindOutcome::NothingToDo) {
            Fail("the rewrite's result has more to do: " + said.back(), where);
        }
    }
}

// The statuses check.h gives CheckImage, on images whose answer is known:
// each image given takes one of the four from ntdll.dll (StatusElsewhere),
// its rewrite takes them from tesmo.dll alone (StatusOk), and its MS-DOS
// header alone is no image (StatusError, the reason its one line).
void CheckStatuses(const std::vector<std::uint8_t>& bytes, const std::string& name)
{
    const rebind::ByteView view{bytes.data(), bytes.size()};
    std::vector<std::string> lines;
    rebind::Status status = rebind::CheckImage(view, &lines);
    if (status != rebind::StatusElsewhere) {
        Fail("the check gave status " + std::to_string(status) + ", not 1 for the four from ntdll.dll", name);
    }
    rebind::RebindOptions options;
    std::vector<std::uint8_t> out;
    std::vector<std::string> messages;
    if (rebind::RebindImage(view, options, &out, &messages) == rebind::RebindOutcome::Rewritten) {
        lines.clear();
        status = rebind::CheckImage(rebind::ByteView{out.data(), out.size()}, &lines);
        if (status != rebind::StatusOk) {
            Fail("the check of its rewrite gave status " + std::to_string(status) + ", not 0", name);
        }
    }
    lines.clear();
    status = rebind::CheckImage(rebind::ByteView{bytes.data(), sizeof(rebind::DosHeader)}, &lines);
    if (status != rebind::StatusError || lines.size() != 1) {
        Fail("the check of its MS-DOS header alone gave status " + std::to_string(status) + " and " +
                 std::to_string(lines.size()) + " lines, not 2 and its reason",
             name);
    }
}

bool SaysTruncated(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        if (line.rfind("truncated: ", 0) == 0) {
            return true;
        }
    }
    return false;
}

// bytes is an image cut short: what refuses it must say why. Below two
// bytes there is no "MZ" to tell a cut image from another file.
void CheckCut(const std::vector<std::uint8_t>& bytes, const std::string& where)
{
    if (bytes.size() < 2) {
        return;
    }
    const rebind::ByteView view{bytes.data(), bytes.size()};
    std::vector<std::string> lines;
    if (rebind::CheckImage(view, &lines) == rebind::StatusError && !SaysTruncated(lines)) {
        Fail("the check of a cut image says: " + lines.front(), where);
    }
    rebind::RebindOptions options;
    options.StripSignature = true;
    std::vector<std::uint8_t> out;
    std::vector<std::string> messages;
    if (rebind::RebindImage(view, options, &out, &messages) == rebind::RebindOutcome::Refused &&
        !SaysTruncated(messages)) {
        Fail("the rewrite of a cut image says: " + messages.front(), where);
    }
}

// The file ranges worth aiming at: the headers, and each data directory's
// first bytes as the file holds them.
std::vector<std::pair<std::size_t, std::size_t>> Targets(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::pair<std::size_t, std::size_t>> targets;
    rebind::PeImage image;
    std::string error;
    if (!rebind::ParseImage(rebind::ByteView{bytes.data(), bytes.size()}, &image, &error)) {
        return targets;
    }
    targets.emplace_back(0, image.Optional.SizeOfHeaders);
    for (std::uint32_t i = 0; i < image.DirectoryCount; ++i) {
        std::uint32_t offset, available;
        if (image.Directories[i].Address != 0 &&
            rebind::MappedRange(image, image.Directories[i].Address, &offset, &available)) {
            targets.emplace_back(offset, std::min<std::size_t>(available, 512));
        }
    }
    return targets;
}

// An element of a table whose address passes 2^32 is outside the image: it
// must not wrap round to the start of the headers, which every image maps.
void CheckNoWrap(const std::vector<std::uint8_t>& bytes, const std::string& name)
{
    rebind::PeImage image;
    std::string error;
    std::uint32_t offset = 0;
    if (rebind::ParseImage(rebind::ByteView{bytes.data(), bytes.size()}, &image, &error) &&
        rebind::ElementOffset(image, 0xFFFFFFF0u, 1, sizeof(rebind::DebugDirectoryEntry), &offset)) {
        Fail("the second entry of a table at 0xFFFFFFF0 read at file offset " + std::to_string(offset), name);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: robustness_test IMAGE...\n");
        return 2;
    }
    std::mt19937 random(Seed);
    unsigned runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (image.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        const std::string name = argv[i];
        Exercise(image, name + " as built");
        CheckStatuses(image, name);
        CheckNoWrap(image, name);
        auto cut = [&](std::size_t length) {
            return std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
        };
        if (i == 1) {
            for (std::size_t length = 0; length < image.size(); ++length) {
                Exercise(cut(length), name + " cut at " + std::to_string(length));
                CheckCut(cut(length), name + " cut at " + std::to_string(length));
                ++runs;
            }
        } else {
            for (std::size_t k = 1; k <= CutsPerImage; ++k) {
                const std::size_t length = image.size() - k * image.size() / (CutsPerImage + 1);
                CheckCut(cut(length), name + " cut at " + std::to_string(length));
            }
            CheckCut(cut(image.size() - 1), name + " cut at " + std::to_string(image.size() - 1));
        }
        const auto targets = Targets(image);
        if (targets.empty()) {
            std::fprintf(stderr, "%s is not an image the tool reads\n", argv[i]);
            return 2;
        }
        for (unsigned run = 0; run < FlipRunsPerImage; ++run) {
            std::vector<std::uint8_t> damaged = image;
            const unsigned flips = 1 + random() % MaxFlipsPerRun;
            std::string where = name + " flipped at";
            for (unsigned f = 0; f < flips; ++f) {
                std::size_t at;
                if (random() % 2 == 0) {
                    const auto& target = targets[random() % targets.size()];
                    at = target.first + random() % target.second;
                } else {
                    at = random() % damaged.size();
                }
                const auto mask = static_cast<std::uint8_t>(1u << (random() % 8));
                damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ mask);
                where += " " + std::to_string(at);
            }
            Exercise(damaged, where);
            ++runs;
        }
    }
    std::printf("%u damaged images; rewrites: %u done, %u with nothing to do, %u refused; %d failures\n", runs,
                outcomes[0], outcomes[1], outcomes[2], failures);
    return failures == 0 ? 0 : 1;
}
