// SPDX-License-Identifier: MIT
#include "target/target.h"

#include "image/image_model.h"
#include "system/file_system.h"

#include <system_error>
#include <vector>

namespace rebind {

namespace {

// The floors: NT 4.0 runs on an i486 (Microsoft's requirements for it, "486/33
// or higher"), 2000 and XP on a Pentium (theirs, "Pentium 133 MHz" and
// "Pentium 233 MHz"; XP's kernel also needs CMPXCHG8B).
const SystemFacts Facts[] = {
    {"nt4", "Windows NT 4.0", 4, 0, Processor::I486},
    {"2000", "Windows 2000", 5, 0, Processor::Pentium},
    {"xp", "Windows XP", 5, 1, Processor::Pentium},
};

struct ProcessorNames {
    const char* Option;
    const char* Article;
};
const ProcessorNames ProcessorTable[] = {
    {"i486", "an i486"},
    {"pentium", "a Pentium"},
    {"pentiummmx", "a Pentium MMX"},
    {"pentiumpro", "a Pentium Pro"},
    {"pentium2", "a Pentium II"},
    {"pentium3", "a Pentium III"},
};

const ProcessorNames& NamesOf(Processor processor)
{
    return ProcessorTable[static_cast<int>(processor)];
}

// The DLLs each release's loader takes from the system whatever the
// program's folder holds. ntdll.dll is mapped into every process by the
// kernel before any search; the rest are the KnownDLLs of a default
// installation (the key HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\KnownDLLs), mapped from \KnownDlls sections the session manager makes at
// boot. The lists are those given for each release by Microsoft's knowledge
// base articles on the key and by Solomon and Russinovich, "Inside Microsoft
// Windows 2000" (the image loader's search order), as recalled by the team:
// not read off a live installation here. They keep to names both agree on;
// a name added must come from a real installation's registry. XP is given
// 2000's list, which its key holds too.
const std::vector<std::string> Nt4Own = {"ntdll.dll", "kernel32.dll", "advapi32.dll", "comdlg32.dll", "gdi32.dll",
                                         "lz32.dll",  "rpcrt4.dll",   "shell32.dll",  "user32.dll",   "version.dll"};
const std::vector<std::string> Windows2000Own = {
    "ntdll.dll",   "kernel32.dll", "advapi32.dll", "comdlg32.dll", "gdi32.dll",    "imagehlp.dll", "lz32.dll",
    "ole32.dll",   "oleaut32.dll", "olecli32.dll", "olecnv32.dll", "olesvr32.dll", "olethk32.dll", "rpcrt4.dll",
    "shell32.dll", "url.dll",      "urlmon.dll",   "user32.dll",   "version.dll",  "wininet.dll",  "wldap32.dll"};

}  // namespace

const SystemFacts& FactsOf(System system)
{
    return Facts[static_cast<int>(system)];
}

const std::vector<System>& Systems()
{
    static const std::vector<System> all = {System::Nt4, System::Windows2000, System::WindowsXp};
    return all;
}

std::optional<System> SystemNamed(const std::string& option)
{
    for (System system : Systems()) {
        if (option == FactsOf(system).Option) {
            return system;
        }
    }
    return std::nullopt;
}

const char* ProcessorOption(Processor processor)
{
    return NamesOf(processor).Option;
}

const char* ProcessorArticleName(Processor processor)
{
    return NamesOf(processor).Article;
}

const std::vector<Processor>& Processors()
{
    static const std::vector<Processor> all = {Processor::I486,       Processor::Pentium,  Processor::PentiumMmx,
                                               Processor::PentiumPro, Processor::Pentium2, Processor::Pentium3};
    return all;
}

std::optional<Processor> ProcessorNamed(const std::string& option)
{
    for (Processor processor : Processors()) {
        if (option == ProcessorOption(processor)) {
            return processor;
        }
    }
    return std::nullopt;
}

Expected<System> SystemOfVersion(const FourPartVersion& version)
{
    for (System system : Systems()) {
        if (version.Major == FactsOf(system).Major && version.Minor == FactsOf(system).Minor) {
            return system;
        }
    }
    return MakeError(ErrorKind::Unsupported,
                     "version " + VersionText(version) + " is none of Windows NT 4.0 (4.0), 2000 (5.0) or XP (5.1)");
}

Expected<FourPartVersion> ReadSystemVersion(const std::string& folder)
{
    std::string path;
    if (const Expected<std::vector<std::string>> names = ListFolder(folder)) {
        for (const std::string& name : *names) {
            if (FileNameKey(name) == FileNameKey("kernel32.dll")) {
                path = JoinPath(folder, name);
                break;
            }
        }
    }
    if (path.empty()) {
        return MakeError(ErrorKind::System, folder + ": no kernel32.dll, whose version names the system");
    }
    const Expected<std::vector<std::uint8_t>> bytes = ReadFile(path);
    if (!bytes) {
        return MakeError(ErrorKind::System, path + ": " + bytes.TakeError().Text);
    }
    const Expected<PeImage> image = ParseImage(ByteView{bytes->data(), bytes->size()});
    if (!image) {
        // Not of kind System: a kernel32.dll that is there but damaged is
        // not skipped for the next folder's.
        Error error = Context(image.TakeError(), path);
        error.Kind = error.Kind == ErrorKind::System ? ErrorKind::Corrupt : error.Kind;
        return error;
    }
    Expected<FixedVersionInfo> info = ReadVersionResource(*image);
    if (!info) {
        return Context(info.TakeError(), path);
    }
    return info->File;
}

Expected<TargetChoice> ChooseTarget(std::optional<System> named, std::optional<Processor> cpu,
                                    const std::vector<std::string>& systemFolders)
{
    TargetChoice choice;
    choice.Os = named;
    for (const std::string& folder : systemFolders) {
        Expected<FourPartVersion> version = ReadSystemVersion(folder);
        if (!version && version.TakeError().Kind == ErrorKind::System) {
            continue;  // no kernel32.dll there: the next folder may have it
        }
        if (!version) {
            if (version.TakeError().Kind != ErrorKind::Unsupported) {
                return version.TakeError();
            }
            choice.Note = version.TakeError().Text + ": the system's version is not known";
            break;
        }
        choice.Version = *version;
        choice.VersionPath = folder;
        Expected<System> system = SystemOfVersion(*version);
        if (named && (!system || *system != *named)) {
            return MakeError(ErrorKind::Refused,
                             std::string("--target ") + FactsOf(*named).Option + " is " + FactsOf(*named).Name +
                                 ", but the kernel32.dll of " + folder + " is version " + VersionText(*version) +
                                 (system ? std::string(", ") + FactsOf(*system).Name : std::string()));
        }
        if (system) {
            choice.Os = *system;
        } else {
            choice.Note = folder + ": kernel32.dll " + system.TakeError().Text;
        }
        break;
    }
    choice.Cpu = cpu;
    if (!choice.Cpu && choice.Os) {
        choice.Cpu = FactsOf(*choice.Os).Floor;
    }
    return choice;
}

const std::vector<std::string>& SystemsOwnDlls(System system)
{
    return system == System::Nt4 ? Nt4Own : Windows2000Own;
}

std::string SubsystemText(std::uint16_t major, std::uint16_t minor)
{
    const std::string tail = std::to_string(minor);
    return std::to_string(major) + "." + (tail.size() < 2 ? "0" + tail : tail);
}

// The kernel of each release refuses to map a program whose subsystem
// version is above its own (CreateProcess fails with ERROR_BAD_EXE_FORMAT,
// "not a valid Win32 application"): a program linked for 5.01 starts on XP
// and not on 2000. For a DLL no such refusal is shown here.
SubsystemCheck CheckSubsystemVersion(std::uint16_t major, std::uint16_t minor, bool isDll, System system)
{
    const SystemFacts& facts = FactsOf(system);
    const std::string asked = SubsystemText(major, minor);
    if (major < facts.Major || (major == facts.Major && minor <= facts.Minor)) {
        return {SubsystemVerdict::Starts, std::string()};
    }
    if (isDll) {
        return {SubsystemVerdict::NotChecked, "subsystem " + asked + " of a DLL: not checked (what the loader of " +
                                                  facts.Name + " does with a DLL's subsystem version is not shown)"};
    }
    const std::string own = SubsystemText(facts.Major, facts.Minor);
    return {SubsystemVerdict::Refused,
            "asks for subsystem " + asked + "; " + facts.Name + " (" + own +
                ") does not start it (\"not a valid Win32 application\"): relink with "
                "-Wl,--major-subsystem-version," +
                std::to_string(facts.Major) + ",--minor-subsystem-version," + std::to_string(facts.Minor) +
                " or rewrite it with tesmo-rebind --subsystem-version " + own + " -o OUT FILE"};
}

}  // namespace rebind
