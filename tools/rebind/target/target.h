// SPDX-License-Identifier: MIT
// The system a folder is checked for: its release (NT 4.0, 2000, XP), its
// version, the processor it runs on at the least, the DLLs its loader always
// takes from itself, and which subsystem versions it starts.
#pragma once

#include "image/version_resource.h"
#include "support/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rebind {

enum class System { Nt4, Windows2000, WindowsXp };

// In the order they came out; each runs what the one before it does, except
// that the Pentium Pro lacks the Pentium MMX's MMX (processor_table.h says
// what each has).
enum class Processor { I486, Pentium, PentiumMmx, PentiumPro, Pentium2, Pentium3 };

struct SystemFacts {
    const char* Option;  // "nt4", as --target spells it
    const char* Name;    // "Windows NT 4.0"
    std::uint16_t Major, Minor;
    Processor Floor;  // the least processor it runs on
};

// The facts of a system; each names one of a table, never null.
const SystemFacts& FactsOf(System system);
// The systems in the order they came out.
const std::vector<System>& Systems();
// The system --target names, or none.
std::optional<System> SystemNamed(const std::string& option);

// "pentiumpro", as --cpu spells it.
const char* ProcessorOption(Processor processor);
// "a Pentium Pro".
const char* ProcessorArticleName(Processor processor);
// The processor --cpu names, or none.
std::optional<Processor> ProcessorNamed(const std::string& option);
const std::vector<Processor>& Processors();

// What a check is run for: a system, and the processor (the system's floor
// unless --cpu set another).
struct Target {
    System Os = System::Windows2000;
    Processor Cpu = Processor::Pentium;
};

// What a check is run for, from --target, --cpu and the --system folders.
struct TargetChoice {
    std::optional<System> Os;                // not known: no --target, and no version read
    std::optional<Processor> Cpu;            // --cpu, else the floor of Os; not known without either
    std::string VersionPath;                 // the kernel32.dll the version was read from, or empty
    std::optional<FourPartVersion> Version;  // as read from it
    std::string Note;                        // why a --system folder did not tell the system, or empty
};

// What a check is asked of the target: the choice, and whether to give
// every address of each instruction found (--verbose; else the first three)
// and each file's "not imported" lines.
struct TargetOptions {
    TargetChoice Choice;
    bool SystemGiven = false;  // a --system folder was given: the target's DLLs are checked
    bool Verbose = false;
};

// The target: with systemFolders, the version of the first one's
// kernel32.dll that has one, and the system it names. An error of kind
// Refused when named disagrees with it (the text names both), System or
// Corrupt when that kernel32.dll cannot be read. A kernel32.dll without a
// version resource, or of another release, leaves Os as named, with Note
// saying so.
[[nodiscard]] Expected<TargetChoice> ChooseTarget(std::optional<System> named, std::optional<Processor> cpu,
                                                  const std::vector<std::string>& systemFolders);

// The system whose kernel32.dll carries version: 4.0, 5.0 or 5.1 (file
// version, major and minor). Unsupported for any other, with the version in
// the text.
[[nodiscard]] Expected<System> SystemOfVersion(const FourPartVersion& version);

// The file version of folder's kernel32.dll (found in any case), from its
// version resource. System when the folder has none or it cannot be read;
// the reader's errors otherwise, each with the file's path in front.
[[nodiscard]] Expected<FourPartVersion> ReadSystemVersion(const std::string& folder);

// The DLLs that system's loader takes from the system folder whatever lies
// beside the program: ntdll.dll (mapped into every process by the system),
// kernel32.dll, and the KnownDLLs of its registry. Names in lower case with
// ".dll". target.cpp says where each list comes from.
const std::vector<std::string>& SystemsOwnDlls(System system);

// What a system makes of an image's subsystem version.
enum class SubsystemVerdict {
    Starts,      // a program the system starts
    Refused,     // a program asking for a newer subsystem: "not a valid Win32 application"
    NotChecked,  // a DLL asking for more: what the loader does with its field is not shown here
};

struct SubsystemCheck {
    SubsystemVerdict Verdict = SubsystemVerdict::Starts;
    std::string Text;  // for Refused, the finding with its remedy; for NotChecked, why
};

// The subsystem version major.minor of a program (or a DLL, isDll) against
// system: a program is refused when it asks for more than the system's own
// version; a DLL that does is NotChecked.
SubsystemCheck CheckSubsystemVersion(std::uint16_t major, std::uint16_t minor, bool isDll, System system);

// "5.00": a subsystem version as linkers and this check spell it.
std::string SubsystemText(std::uint16_t major, std::uint16_t minor);

}  // namespace rebind
