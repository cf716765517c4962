// SPDX-License-Identifier: MIT
// The processor audit on any bytes: it must not crash or read out of bounds
// (Capstone decodes whatever the executable sections hold), and what it
// finds holds together: each finding's addresses in address order, no more
// of them than its count or the limit kept, each in a section of the
// image; and what a processor lacks is said in a line exactly when there is
// something it lacks.
#include "audit/processor_audit.h"
#include "fuzz_support.h"
#include "image_mutator.h"

namespace {

constexpr std::size_t Keep = 3;

void Expect(bool ok, const std::string& what)
{
    if (!ok) {
        fuzz::Fail("audit", what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const rebind::Expected<rebind::PeImage> image = rebind::ParseImage(fuzz::View(data, size));
    if (!image) {
        return 0;
    }
    const rebind::Expected<rebind::ModuleAudit> audit = rebind::AuditImage(*image, Keep);
    if (!audit) {
        return 0;
    }
    for (const rebind::InstructionFinding& f : audit->Findings) {
        Expect(f.Needs != rebind::Feature::None, "a finding of what the i486 has: " + f.Mnemonic);
        Expect(f.Addresses.size() <= Keep && f.Addresses.size() <= f.Count && f.Count > 0,
               "more addresses than kept or counted: " + f.Mnemonic);
        for (std::size_t i = 0; i < f.Addresses.size(); ++i) {
            Expect(f.Addresses[i].Section < audit->Sections.size(), "an address in no section");
            Expect(i == 0 || f.Addresses[i - 1].Rva < f.Addresses[i].Rva, "addresses out of order");
            Expect(!rebind::AddressText(*audit, f.Addresses[i]).empty(), "an address without its text");
        }
    }
    using rebind::Processor;
    for (const Processor p : {Processor::I486, Processor::Pentium, Processor::PentiumMmx, Processor::PentiumPro,
                              Processor::Pentium2, Processor::Pentium3}) {
        const bool lacks = !rebind::LackedBy(*audit, p).empty();
        Expect(lacks == !rebind::DescribeLacking(*audit, p, false).empty(),
               "a line of what a processor lacks without findings, or findings without one");
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    return fuzz::MutateImage(data, size, maxSize, seed);
}
