#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind --check against a target (--target, --cpu, --system): the
fixtures (--fixtures), built for the i486 with no C runtime, each with one
instruction of interest, checked at every processor level; programs asking
for subsystem 5.00, 5.01 and 6.00 against stand-in NT 4.0, 2000 and XP
system folders, whose kernel32.dll carries a version resource; an ntdll.dll
and a kernel32.dll beside a program; six programs sharing one DLL that
needs a function the system lacks; the JSON document parsed.

target_test.py --tool TESMO-REBIND --fixtures DIR --work DIR
"""
import json
import os
import re
import shutil
import sys

import pefile

from rebind_support import begin, finish, report, run

CPUS = ["i486", "pentium", "pentiummmx", "pentiumpro", "pentium2", "pentium3"]
NAMES = {"i486": "an i486", "pentium": "a Pentium", "pentiummmx": "a Pentium MMX", "pentiumpro": "a Pentium Pro",
         "pentium2": "a Pentium II", "pentium3": "a Pentium III"}
FROM_PENTIUM = set(CPUS[1:])
P6 = {"pentiumpro", "pentium2", "pentium3"}
MMX = {"pentiummmx", "pentium2", "pentium3"}

# The program checked, the module the instruction is in, its mnemonic as
# the report names it (None: the i486 has all it holds), and the processors
# that have it.
INSTRUCTIONS = [
    ("cmov.exe", "cmov.exe", "cmove", P6),
    ("fcomi.exe", "fcomi.exe", "fcomi", P6),
    ("cpuid.exe", "cpuid.exe", "cpuid", FROM_PENTIUM),
    ("rdtsc.exe", "rdtsc.exe", "rdtsc", FROM_PENTIUM),
    ("cmpxchg8b.exe", "cmpxchg8b.exe", "cmpxchg8b", FROM_PENTIUM),
    # WAIT and FNSTSW: the 80387's and the i486's.
    ("fstsw.exe", "fstsw.exe", None, set(CPUS)),
    # F3 0F BC: BSF to older processors, with another result for zero.
    ("tzcnt.exe", "tzcnt.exe", "tzcnt", set()),
    ("nopl.exe", "nopl.exe", "multi-byte nop", P6),
    ("ud2.exe", "ud2.exe", "ud2", P6),
    ("mmx.exe", "mmx.exe", "paddb", MMX),
    ("sse.exe", "sse.exe", "addps", {"pentium3"}),
    ("sse2.exe", "sse2.exe", "paddq", set()),
    # SSE2 in a DLL beside the program: the DLL is named.
    ("sse2_user.exe", "sse2.dll", "paddq", set()),
    # fstsw, fnstsw, bsf, pause and the one-byte nop: all the i486's.
    ("clean.exe", "clean.exe", None, set(CPUS)),
]


def check(context, name, arguments, status, expect, absent=()):
    """Runs the check with arguments ({f} the fixtures folder); expects the
    exit status, a line matching each of expect and none of absent."""
    command = [context.tool, "--check"] + [a.replace("{f}", context.fixtures) for a in arguments]
    log = os.path.join(context.work, re.sub(r"[^a-z0-9]+", "_", name.lower()) + ".log")
    got, text = run(command, log)
    lines = text.splitlines()
    problems = [] if got == status else [f"exit {got}, not {status}"]
    problems += [f"no line matches /{p}/" for p in expect if not any(re.search(p, line) for line in lines)]
    problems += [f"a line matches /{p}/" for p in absent if any(re.search(p, line) for line in lines)]
    return report(name, problems, text), text


def instruction_cases(context):
    results = []
    for program, module, mnemonic, has in INSTRUCTIONS:
        for cpu in CPUS:
            lacks = mnemonic is not None and cpu not in has
            finding = (rf"^\S*/{re.escape(module)}: 1 instruction that {NAMES[cpu]} lacks: "
                       rf"{re.escape(mnemonic or '')} 1 \(0x[0-9a-f]+ \(\.text\)\); {re.escape(mnemonic or '')} needs ")
            results.append(check(context, f"{program} on {cpu}", ["--cpu", cpu, "{f}/" + program], 1 if lacks else 0,
                                 [finding] if lacks else [r": ok"], [] if lacks else [r"lacks"])[0])
    # The target's floor: NT 4.0's the i486, 2000's and XP's the Pentium.
    for system, program, status in [("nt4", "cpuid.exe", 1), ("2000", "cpuid.exe", 0), ("xp", "cpuid.exe", 0),
                                    ("2000", "cmov.exe", 1), ("nt4", "clean.exe", 0)]:
        results.append(check(context, f"--target {system} takes its floor: {program}",
                             ["--target", system, "{f}/" + program], status,
                             [r"lacks"] if status else [r": ok"])[0])
    # The first three addresses of each, or every one with --verbose.
    address = r"0x[0-9a-f]+ \(\.text\)"
    results.append(check(context, "five CMOVs: the first three addresses", ["--cpu", "pentium", "{f}/cmovs.exe"], 1,
                         [rf": 5 instructions that a Pentium lacks: cmove 5 \({address}, {address}, {address}, \.\.\.\)"])[0])
    results.append(check(context, "five CMOVs, --verbose: every address",
                         ["--cpu", "pentium", "--verbose", "{f}/cmovs.exe"], 1,
                         [rf": cmove 5 \({address}, {address}, {address}, {address}, {address}\)"], [r"\.\.\."])[0])
    return results


def subsystem_cases(context):
    results = []
    refused = r"asks for subsystem {asked}; {system} \({own}\) does not start it"
    for program, folder, status, system, own in [
            ("subsystem_6.00.exe", "system_2000", 1, "Windows 2000", "5.00"),
            ("subsystem_5.01.exe", "system_2000", 1, "Windows 2000", "5.00"),
            ("subsystem_5.01.exe", "system_xp", 0, "Windows XP", "5.01"),
            ("subsystem_5.00.exe", "system_2000", 0, "Windows 2000", "5.00"),
            ("subsystem_5.00.exe", "system_nt4", 1, "Windows NT 4.0", "4.00")]:
        asked = program[len("subsystem_"):-len(".exe")]
        finding = r"^\S*/" + re.escape(program) + ": " + refused.format(asked=re.escape(asked), system=system,
                                                                         own=re.escape(own))
        results.append(check(context, f"{program} against a stand-in {system}", ["--system", "{f}/" + folder,
                                                                                 "{f}/" + program], status,
                             [finding] if status else [r": ok"], [] if status else [r"asks for subsystem"])[0])
    # The version read from the folder's kernel32.dll is the target: one
    # --target that disagrees is an error naming both.
    results.append(check(context, "--target xp against a stand-in 2000", ["--target", "xp", "--system",
                                                                          "{f}/system_2000", "{f}/clean.exe"], 2,
                         [r"--target xp is Windows XP, but the kernel32\.dll of \S+system_2000 is version "
                          r"5\.0\.2195\.6717, Windows 2000"], [r": ok"])[0])
    results.append(check(context, "--target 2000 against a stand-in 2000", ["--target", "2000", "--system",
                                                                            "{f}/system_2000", "{f}/subsystem_5.00.exe"],
                         0, [r": ok"])[0])
    return results


def subsystem_version_cases(context):
    """--subsystem-version: a program lowered to what 2000 starts, its
    operating-system version with it, its checksum made again; put back by
    --restore; a DLL refused."""
    results = []
    folder = os.path.join(context.work, "subsystem_version")
    os.makedirs(folder)
    source = os.path.join(context.fixtures, "subsystem_6.00.exe")
    lowered = os.path.join(folder, "lowered.exe")
    status, text = run([context.tool, "--subsystem-version", "5.00", source, "-o", lowered],
                       os.path.join(folder, "lower.log"))
    problems = [] if status == 0 else [f"exit {status}, not 0"]
    if not re.search(r"subsystem version 6\.00 now 5\.00, and the operating-system version 6\.00 with it", text):
        problems.append("no line says what changed")
    if os.path.exists(lowered):
        pe = pefile.PE(lowered)
        header = pe.OPTIONAL_HEADER
        versions = (header.MajorSubsystemVersion, header.MinorSubsystemVersion, header.MajorOperatingSystemVersion,
                    header.MinorOperatingSystemVersion)
        if versions != (5, 0, 5, 0):
            problems.append(f"subsystem and system versions {versions}, not (5, 0, 5, 0)")
        if header.CheckSum not in (0, pe.generate_checksum()):
            problems.append(f"checksum {header.CheckSum:#x}, not {pe.generate_checksum():#x}")
    else:
        problems.append("no output written")
    results.append(report("--subsystem-version 5.00 of a 6.00 program", problems, text))
    results.append(check(context, "the lowered program against a stand-in 2000",
                         ["--system", "{f}/system_2000", lowered], 0, [r": ok"], [r"asks for subsystem"])[0])
    in_place = os.path.join(folder, "in_place.exe")
    with open(source, "rb") as f:
        original = f.read()
    with open(in_place, "wb") as f:
        f.write(original)
    run([context.tool, "--subsystem-version", "5.00", "--in-place", in_place], os.path.join(folder, "in_place.log"))
    status, text = run([context.tool, "--restore", in_place], os.path.join(folder, "restore.log"))
    with open(in_place, "rb") as f:
        restored = f.read()
    results.append(report("--restore after --subsystem-version --in-place",
                          ([] if status == 0 else [f"exit {status}"]) +
                          ([] if restored == original else ["not the original's bytes"]), text))
    status, text = run([context.tool, "--subsystem-version", "5.00", os.path.join(context.fixtures, "sse2.dll"), "-o",
                        os.path.join(folder, "dll.dll")], os.path.join(folder, "dll.log"))
    results.append(report("--subsystem-version refused for a DLL",
                          ([] if status == 2 else [f"exit {status}, not 2"]) +
                          ([] if re.search(r"refused: --subsystem-version is for a program", text) else
                           ["no refusal"]) +
                          ([] if not os.path.exists(os.path.join(folder, "dll.dll")) else ["an output written"]), text))
    return results


def beside_cases(context):
    # The program takes NtWaitForKeyedEvent from ntdll.dll; the ntdll.dll
    # beside it forwards the four to tesmo.dll, but the system maps its own.
    results = []
    for arguments in [["{f}/beside/keyed.exe"], ["--target", "2000", "{f}/beside/keyed.exe"]]:
        ok, text = check(context, "ntdll.dll and kernel32.dll beside a program " + " ".join(arguments[:-1]), arguments,
                         1, [r"^warning: \S*/beside/ntdll\.dll: a copy of ntdll\.dll beside the program, never loaded",
                             r"^warning: \S*/beside/kernel32\.dll: a copy of kernel32\.dll beside the program, never "
                             r"loaded",
                             r"keyed\.exe does not take these from tesmo\.dll: NtWaitForKeyedEvent from ntdll\.dll"],
                         [r"forwarded to", r"tesmo\.dll$", r": ok"])
        results.append(ok)
    return results


def shared_cases(context):
    # Six programs, one DLL that needs GetTickCount64, which the stand-in
    # 2000 lacks: said once, with the processes that load the DLL.
    results = []
    ok, text = check(context, "six programs sharing one DLL that lacks a function",
                     ["--system", "{f}/system_2000", "{f}/shared"], 1,
                     [r"(?i)missing: GetTickCount64 from kernel32\.dll, imported by shared\.dll.*6 processes"],
                     [r"not imported"])
    lines = text.splitlines()
    twice = sorted({line for line in lines if lines.count(line) > 1})
    missing = [line for line in lines if "GetTickCount64" in line]
    problems = [f"said twice: {line}" for line in twice]
    if len(missing) != 1:
        problems.append(f"GetTickCount64 named on {len(missing)} lines, not 1")
    results.append(ok)
    results.append(report("six programs: no line twice, the missing function once", problems, text))
    results.append(check(context, "six programs, --verbose: the files' own lines",
                         ["--verbose", "--system", "{f}/system_2000", "{f}/shared"], 1, [r"not imported"])[0])
    return results


def system_dll_cases(context):
    """A DLL of the target's own folder runs there: what the audit finds in it
    warns, it does not fail (its code asks the processor first, which a
    linear sweep cannot tell); the same DLL beside the program fails."""
    system = os.path.join(context.work, "system_with_sse2")
    program = os.path.join(context.work, "program_alone")
    os.makedirs(program)
    shutil.copytree(os.path.join(context.fixtures, "system_2000"), system)
    shutil.copy(os.path.join(context.fixtures, "sse2.dll"), system)
    shutil.copy(os.path.join(context.fixtures, "sse2_user.exe"), program)
    return [check(context, "SSE2 in a DLL of the system's folder: a warning", ["--system", system,
                                                                              program + "/sse2_user.exe"], 0,
                  [r"^warning: \S*/system_with_sse2/sse2\.dll: a DLL of the system's own folder, not counted "
                   r"against it: 1 instruction that a Pentium lacks: paddq 1",
                   r"sse2_user\.exe: ok for Windows 2000 on a Pentium: "])[0]]


def json_cases(context):
    log = os.path.join(context.work, "json.log")
    status, text = run([context.tool, "--check", "--json", "--system", os.path.join(context.fixtures, "system_2000"),
                        os.path.join(context.fixtures, "sse2_user.exe"),
                        os.path.join(context.fixtures, "subsystem_6.00.exe")], log)
    problems = [] if status == 1 else [f"exit {status}, not 1"]
    try:
        document = json.loads(text)
    except ValueError as error:
        return [report("--json with a target: parsed", [f"not JSON: {error}"], text)]
    target = document.get("target", {})
    if (target.get("system"), target.get("processor"), target.get("kernel32Version")) != ("2000", "pentium",
                                                                                          "5.0.2195.6717"):
        problems.append(f"target {target}")
    findings = {(f["kind"], os.path.basename(f["module"] or "")): f for f in document.get("findings", [])}
    sse2 = findings.get(("processor", "sse2.dll"))
    if not sse2 or sse2["processes"] != 1 or not sse2["failing"]:
        problems.append(f"the processor finding of sse2.dll: {sse2}")
    elif [(i["mnemonic"], i["count"], i["needs"]) for i in sse2.get("instructions", [])] != [("paddq", 1, None)]:
        problems.append(f"its instructions: {sse2.get('instructions')}")
    elif not re.fullmatch(r"\.text", sse2["instructions"][0]["addresses"][0]["section"]):
        problems.append(f"its addresses: {sse2['instructions'][0]['addresses']}")
    if ("subsystem", "subsystem_6.00.exe") not in findings:
        problems.append("no subsystem finding of subsystem_6.00.exe")
    if document.get("status") != status:
        problems.append(f"status {document.get('status')}, exit {status}")
    return [report("--json with a target: parsed", problems, text)]


def main():
    context = begin("--tool", "--fixtures", "--work")
    results = instruction_cases(context) + subsystem_cases(context) + subsystem_version_cases(context)
    results += beside_cases(context)
    results += shared_cases(context) + system_dll_cases(context) + json_cases(context)
    return finish(results)


if __name__ == "__main__":
    sys.exit(main())
