// SPDX-License-Identifier: MIT
// The check and the rewrite on damaged images, in-process, under the host
// build's sanitizers: every truncation of the first image given, and seeded
// byte flips of each (half of them in the headers and the import tables,
// where a flip changes what is read). Neither may crash or read out of
// bounds (the sanitizers stop the program); every result is a status 0, 1
// or 2, and the one check.h documents where it is known (an image given
// that a rewrite changes, its rewrite, its MS-DOS header alone); a rewrite the tool accepts
// passes the check and has nothing more to do. A file cut short is told
// so: whatever of it the reader or the rewrite refuses, it refuses as
// truncated (the error's kind; the first image at every length, the others
// at lengths spread over them, their tails included), and the check fails
// exactly the images the reader does. What
// the rewrite would do, asked of an image read (as the check's process view
// asks), is what it then does, refusal and all. And a signature is removed
// by one rule whatever the rewrite is: last in the file, zero bytes after it
// at most (each image given that a rewrite changes, with a signature put
// in five places). Each kind of error has a case that must give it (the
// first image, one field changed). The target's readers too: the version
// resource, the processor audit (its counts and addresses in step), and
// --subsystem-version (a program given the version asked, a DLL's left as
// it was).
//
// robustness_test IMAGE...  (the first is cut at every length)
#include "audit/processor_audit.h"
#include "check/check.h"
#include "image/pe_file.h"
#include "image/version_resource.h"
#include "rewrite/rebind.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
unsigned signedImages = 0;

void Fail(const std::string& what, const std::string& where)
{
    if (++failures <= 20) {
        std::printf("FAIL %s: %s\n", where.c_str(), what.c_str());
    }
}

std::string Describe(const rebind::Error& error)
{
    return std::string(rebind::KindName(error.Kind)) + " (" + error.Text + ")";
}

// WhatRewriteWouldDo of the image read says what the rewrite did: the same
// refusal, or nothing to do, or a rewrite.
void CheckAnswer(const rebind::ByteView& view, const rebind::RebindOptions& options, const rebind::RebindResult& result,
                 const std::string& where)
{
    const rebind::Expected<rebind::ImageModel> model = rebind::ReadImage(view);
    if (!model) {
        return;  // the rewrite's refusal is the reader's: nothing to ask
    }
    const rebind::Expected<rebind::RewriteAnswer> answer = rebind::WhatRewriteWouldDo(*model, options);
    if (!answer) {
        if (result.Outcome != rebind::RebindOutcome::Refused || !result.Refusal ||
            result.Refusal->Kind != answer.TakeError().Kind || result.Refusal->Text != answer.TakeError().Text) {
            Fail("asked, the rewrite says " + Describe(answer.TakeError()) + ", then does otherwise", where);
        }
        return;
    }
    const rebind::RebindOutcome expected = *answer == rebind::RewriteAnswer::NothingToDo
                                               ? rebind::RebindOutcome::NothingToDo
                                               : rebind::RebindOutcome::Rewritten;
    if (result.Outcome != expected) {
        Fail(std::string("asked, the rewrite says ") +
                 (expected == rebind::RebindOutcome::NothingToDo ? "nothing to do" : "something to do") +
                 ", then does otherwise: " + result.Messages.back(),
             where);
    }
}

// The readers of the target's checks on view: each gives a value or an
// error that says something; an audit's addresses are its first three,
// in address order, within its count; --subsystem-version gives a program
// the version asked and leaves a DLL's as it was.
void ExerciseTarget(const rebind::ByteView& view, const std::string& where)
{
    const rebind::Expected<rebind::PeImage> image = rebind::ParseImage(view);
    if (!image) {
        return;
    }
    const rebind::Expected<rebind::FixedVersionInfo> version = rebind::ReadVersionResource(*image);
    if (!version && version.TakeError().Text.empty()) {
        Fail("the version resource's reader gave an error without words", where);
    }
    const rebind::Expected<rebind::ModuleAudit> audit = rebind::AuditImage(*image, 3);
    if (!audit) {
        Fail("the audit failed: " + audit.TakeError().Text, where);
    } else {
        for (const rebind::InstructionFinding& finding : audit->Findings) {
            const auto& at = finding.Addresses;
            if (at.empty() || at.size() > 3 || at.size() > finding.Count ||
                !std::is_sorted(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.Rva < b.Rva; }) ||
                std::any_of(at.begin(), at.end(), [&](const auto& a) { return a.Section >= audit->Sections.size(); })) {
                Fail("the audit's addresses of " + finding.Mnemonic + " are not its first, in order", where);
            }
        }
    }
    rebind::RebindOptions options;
    options.StripSignature = true;
    options.SubsystemVersion = rebind::HeaderVersion{4, 0};
    const rebind::RebindResult result = rebind::RebindImage(view, options);
    const bool dll = (image->Coff.Characteristics & 0x2000) != 0;
    if (dll && result.Outcome == rebind::RebindOutcome::Rewritten) {
        const rebind::Expected<rebind::PeImage> out = rebind::ParseImage({result.Bytes.data(), result.Bytes.size()});
        if (!out || out->Optional.MajorSubsystemVersion != image->Optional.MajorSubsystemVersion ||
            out->Optional.MinorSubsystemVersion != image->Optional.MinorSubsystemVersion) {
            Fail("--subsystem-version changed a DLL", where);
        }
    } else if (result.Outcome == rebind::RebindOutcome::Rewritten) {
        const rebind::Expected<rebind::PeImage> out = rebind::ParseImage({result.Bytes.data(), result.Bytes.size()});
        if (!out || out->Optional.MajorSubsystemVersion != 4 || out->Optional.MinorSubsystemVersion != 0) {
            Fail("--subsystem-version did not give the program 4.00", where);
        }
    }
}

void Exercise(const std::vector<std::uint8_t>& bytes, const std::string& where)
{
    const rebind::ByteView view{bytes.data(), bytes.size()};
    ExerciseTarget(view, where);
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
        const rebind::RebindResult result = rebind::RebindImage(view, options);
        ++outcomes[static_cast<int>(result.Outcome)];
        if (result.Messages.empty()) {
            Fail("the rewrite said nothing", where);
        }
        if ((result.Outcome == rebind::RebindOutcome::Refused) != result.Refusal.has_value()) {
            Fail("the rewrite's outcome and its refusal disagree", where);
        }
        CheckAnswer(view, options, result, where);
        if (result.Outcome != rebind::RebindOutcome::Rewritten) {
            continue;
        }
        const rebind::ByteView rebound{result.Bytes.data(), result.Bytes.size()};
        std::vector<std::string> checked;
        if (rebind::CheckImage(rebound, &checked) == rebind::StatusError) {
            Fail("the rewrite's result fails the check: " + checked.front(), where);
        }
        const rebind::RebindResult again = rebind::RebindImage(rebound, options);
        if (again.Outcome != rebind::RebindOutcome::NothingToDo) {
            Fail("the rewrite's result has more to do: " + again.Messages.back(), where);
        }
    }
}

// The statuses check.h gives CheckImage, where the answer is known: an
// image given that the rewrite changes takes one of the four from ntdll.dll
// (StatusElsewhere) and its rewrite takes them from tesmo.dll alone
// (StatusOk); an MS-DOS header alone is no image (StatusError, the reason
// its one line).
void CheckStatuses(const std::vector<std::uint8_t>& bytes, const std::string& name)
{
    const rebind::ByteView view{bytes.data(), bytes.size()};
    std::vector<std::string> lines;
    const rebind::RebindResult result = rebind::RebindImage(view, rebind::RebindOptions());
    if (result.Outcome == rebind::RebindOutcome::Rewritten) {
        rebind::Status status = rebind::CheckImage(view, &lines);
        if (status != rebind::StatusElsewhere) {
            Fail("the check gave status " + std::to_string(status) + ", not 1 for the four from ntdll.dll", name);
        }
        lines.clear();
        status = rebind::CheckImage(rebind::ByteView{result.Bytes.data(), result.Bytes.size()}, &lines);
        if (status != rebind::StatusOk) {
            Fail("the check of its rewrite gave status " + std::to_string(status) + ", not 0", name);
        }
    }
    lines.clear();
    const rebind::Status status = rebind::CheckImage(rebind::ByteView{bytes.data(), sizeof(rebind::DosHeader)}, &lines);
    if (status != rebind::StatusError || lines.size() != 1) {
        Fail("the check of its MS-DOS header alone gave status " + std::to_string(status) + " and " +
                 std::to_string(lines.size()) + " lines, not 2 and its reason",
             name);
    }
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
    const bool checkFails = rebind::CheckImage(view, &lines) == rebind::StatusError;
    const rebind::Expected<rebind::ImageModel> model = rebind::ReadImage(view);
    if (checkFails == model.HasValue()) {
        Fail(std::string("the check ") + (checkFails ? "fails" : "passes") + " an image the reader " +
                 (checkFails ? "reads" : "refuses"),
             where);
    }
    if (!model && model.TakeError().Kind != rebind::ErrorKind::Truncated) {
        Fail(std::string("the reader calls a cut image ") + rebind::KindName(model.TakeError().Kind) + ": " +
                 model.TakeError().Text,
             where);
    }
    rebind::RebindOptions options;
    options.StripSignature = true;
    const rebind::RebindResult result = rebind::RebindImage(view, options);
    if (result.Refusal && result.Refusal->Kind != rebind::ErrorKind::Truncated) {
        Fail(std::string("the rewrite calls a cut image ") + rebind::KindName(result.Refusal->Kind) + ": " +
                 result.Refusal->Text,
             where);
    }
}

// The file ranges worth aiming at: the headers, and each data directory's
// first bytes as the file holds them.
std::vector<std::pair<std::size_t, std::size_t>> Targets(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::pair<std::size_t, std::size_t>> targets;
    const rebind::Expected<rebind::PeImage> parsed = rebind::ParseImage(rebind::ByteView{bytes.data(), bytes.size()});
    if (!parsed) {
        return targets;
    }
    const rebind::PeImage& image = *parsed;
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
    const rebind::Expected<rebind::PeImage> image = rebind::ParseImage(rebind::ByteView{bytes.data(), bytes.size()});
    std::uint32_t offset = 0;
    if (image && rebind::ElementOffset(*image, 0xFFFFFFF0u, 1, sizeof(rebind::DebugDirectoryEntry), &offset)) {
        Fail("the second entry of a table at 0xFFFFFFF0 read at file offset " + std::to_string(offset), name);
    }
}

// Where a signature is put in an image that has none.
enum class Placement {
    Last,           // at the end of the file
    Padded,         // at the end, then zero bytes
    DataAfter,      // at the end, then bytes that are not zero
    AmongSections,  // from the last section's data to the end of the file
    PastEnd,        // at the end, said to be longer than the file holds
};

struct SignatureCase {
    const char* Name;
    Placement Where;
    rebind::RebindOutcome Stripped;  // what --strip-signature comes to
    rebind::ErrorKind Refusal;       // its refusal's kind, when Refused
};

// Every rewrite, of imports or of forwarders only, the same: the one rule.
constexpr SignatureCase SignatureCases[] = {
    {"last", Placement::Last, rebind::RebindOutcome::Rewritten, rebind::ErrorKind::Refused},
    {"zero padding after it", Placement::Padded, rebind::RebindOutcome::Rewritten, rebind::ErrorKind::Refused},
    {"data after it", Placement::DataAfter, rebind::RebindOutcome::Refused, rebind::ErrorKind::Refused},
    {"among the sections", Placement::AmongSections, rebind::RebindOutcome::Refused, rebind::ErrorKind::Refused},
    {"past the end", Placement::PastEnd, rebind::RebindOutcome::Refused, rebind::ErrorKind::Truncated},
};

// image with a signature where c says, its security directory pointing at
// it; empty when the image has no room for that directory.
std::vector<std::uint8_t> Signed(std::vector<std::uint8_t> bytes, const SignatureCase& c)
{
    const rebind::Expected<rebind::PeImage> image = rebind::ParseImage(rebind::ByteView{bytes.data(), bytes.size()});
    if (!image || image->DirectoryCount <= static_cast<std::uint32_t>(rebind::Directory::Security)) {
        return {};
    }
    const std::uint32_t directory = rebind::DirectoryOffset(*image, rebind::Directory::Security);
    std::uint32_t lastData = 0;
    for (const rebind::Section& s : image->Sections) {
        if (s.Header.SizeOfRawData != 0) {
            lastData = std::max(lastData, s.Header.PointerToRawData);
        }
    }
    bytes.resize((bytes.size() + 7) & ~std::size_t{7}, 0);
    // A certificate table entry: its length, revision 2.0, PKCS#7 data.
    const std::uint8_t certificate[16] = {16, 0, 0, 0, 0, 2, 2, 0, 'n', 'o', 't', ' ', 's', 'i', 'g', 'n'};
    rebind::DataDirectory security{static_cast<std::uint32_t>(bytes.size()), sizeof certificate};
    bytes.insert(bytes.end(), certificate, certificate + sizeof certificate);
    switch (c.Where) {
    case Placement::Last: break;
    case Placement::Padded: bytes.resize(bytes.size() + 8, 0); break;
    case Placement::DataAfter: bytes.insert(bytes.end(), {'J', 'U', 'N', 'K'}); break;
    case Placement::AmongSections: security = {lastData, static_cast<std::uint32_t>(bytes.size() - lastData)}; break;
    case Placement::PastEnd: security.Size += 8; break;
    }
    std::memcpy(bytes.data() + directory, &security, sizeof security);
    return bytes;
}

// Each signature case on image, which a rewrite changes and which has no
// signature: with --strip-signature as the table says; without it refused.
void CheckSignatures(const std::vector<std::uint8_t>& image, const std::string& name)
{
    rebind::RebindOptions strip;
    strip.StripSignature = true;
    const rebind::RebindResult asBuilt = rebind::RebindImage(rebind::ByteView{image.data(), image.size()}, strip);
    const rebind::Expected<rebind::PeImage> headers = rebind::ParseImage(rebind::ByteView{image.data(), image.size()});
    if (asBuilt.Outcome != rebind::RebindOutcome::Rewritten ||
        rebind::DirectoryOf(*headers, rebind::Directory::Security).Address != 0) {
        return;
    }
    for (const SignatureCase& c : SignatureCases) {
        const std::vector<std::uint8_t> bytes = Signed(image, c);
        if (bytes.empty()) {
            continue;
        }
        ++signedImages;
        const std::string where = name + " with a signature " + c.Name;
        const rebind::ByteView view{bytes.data(), bytes.size()};
        const rebind::RebindResult stripped = rebind::RebindImage(view, strip);
        if (stripped.Outcome != c.Stripped || (stripped.Refusal && stripped.Refusal->Kind != c.Refusal)) {
            Fail("--strip-signature comes to " +
                     (stripped.Refusal ? Describe(*stripped.Refusal) : stripped.Messages.back()),
                 where);
        }
        const rebind::RebindResult kept = rebind::RebindImage(view, rebind::RebindOptions());
        if (!kept.Refusal || kept.Refusal->Kind != rebind::ErrorKind::Refused) {
            Fail("without --strip-signature it comes to " + kept.Messages.back(), where);
        }
        Exercise(bytes, where);
    }
}

// One field of an image changed, and the kind of error the reader must then
// give: a form the tool does not take is unsupported, a wrong field corrupt.
struct KindCase {
    const char* Name;
    std::uint32_t (*Offset)(const rebind::PeImage& image);  // of the field
    std::uint32_t Value;
    std::size_t Size;  // of the field, 2 or 4 bytes
    rebind::ErrorKind Kind;
};

constexpr KindCase KindCases[] = {
    {"no MZ", [](const rebind::PeImage&) { return 0u; }, 'M' | 'X' << 8, 2, rebind::ErrorKind::Unsupported},
    {"no PE signature", [](const rebind::PeImage& i) { return i.FileHeaderOffset - 4; }, 'P' | 'X' << 8, 4,
     rebind::ErrorKind::Unsupported},
    {"a 64-bit machine", [](const rebind::PeImage& i) { return i.FileHeaderOffset; }, rebind::MachineAmd64, 2,
     rebind::ErrorKind::Unsupported},
    {"an ARM machine", [](const rebind::PeImage& i) { return i.FileHeaderOffset; }, 0x1C0, 2,
     rebind::ErrorKind::Unsupported},
    {"an optional header of no known kind", [](const rebind::PeImage& i) { return i.OptionalOffset; }, 0x107, 2,
     rebind::ErrorKind::Corrupt},
    {"no sections",
     [](const rebind::PeImage& i) {
         return i.FileHeaderOffset + static_cast<std::uint32_t>(offsetof(rebind::FileHeader, NumberOfSections));
     },
     0, 2, rebind::ErrorKind::Corrupt},
    {"a file alignment of 3",
     [](const rebind::PeImage& i) {
         return i.OptionalOffset + static_cast<std::uint32_t>(offsetof(rebind::OptionalHeader32, FileAlignment));
     },
     3, 4, rebind::ErrorKind::Corrupt},
    {"headers larger than the file",
     [](const rebind::PeImage& i) {
         return i.OptionalOffset + static_cast<std::uint32_t>(offsetof(rebind::OptionalHeader32, SizeOfHeaders));
     },
     0x7FFFF000u, 4, rebind::ErrorKind::Truncated},
    {"an import directory outside the file",
     [](const rebind::PeImage& i) { return rebind::DirectoryOffset(i, rebind::Directory::Import); }, 0x7FFFFFF0u, 4,
     rebind::ErrorKind::Corrupt},
};

void CheckKinds(const std::vector<std::uint8_t>& image, const std::string& name)
{
    const rebind::Expected<rebind::PeImage> headers = rebind::ParseImage(rebind::ByteView{image.data(), image.size()});
    if (!headers) {
        Fail("not an image the reader reads", name);
        return;
    }
    for (const KindCase& c : KindCases) {
        std::vector<std::uint8_t> bytes = image;
        std::memcpy(bytes.data() + c.Offset(*headers), &c.Value, c.Size);
        const rebind::Expected<rebind::ImageModel> model = rebind::ReadImage(
            rebind::ByteView{bytes.data(), bytes.size()});
        if (model) {
            Fail(std::string("the reader reads it with ") + c.Name, name);
        } else if (model.TakeError().Kind != c.Kind) {
            Fail(std::string("with ") + c.Name + " the reader says " + Describe(model.TakeError()) + ", not " +
                     rebind::KindName(c.Kind),
                 name);
        }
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
        CheckSignatures(image, name);
        auto cut = [&](std::size_t length) {
            return std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
        };
        if (i == 1) {
            CheckKinds(image, name);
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
    std::printf(
        "%u damaged images, %u signed ones; rewrites: %u done, %u with nothing to do, %u refused; %d failures\n", runs,
        signedImages, outcomes[0], outcomes[1], outcomes[2], failures);
    return failures == 0 ? 0 : 1;
}
