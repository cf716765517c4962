#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind.exe starts on the systems it prepares programs for: it
imports only what the list kept in the repository names (each entry with
where NT 4.0's export of it is known from), from kernel32.dll, msvcrt.dll and
advapi32.dll alone; and its own process check of itself passes against a
stand-in NT 4.0 system folder made from that list, while a folder that
lacks one function it imports fails it, naming the function. And the
tool's own code holds no instruction newer than the Pentium's, in its
object files and in the linked tool (the prebuilt runtime it links is the
toolchain's: the count of each part is printed, as the README gives it).

windows_tool_test.py --tool EXE --imports LIST --objdump OBJDUMP --gcc GCC --stand-in C
                     --wine-run SCRIPT --build-tree DIR --work DIR --objects OBJ;... --map MAP
"""
import bisect
import os
import re
import shutil
import subprocess
import sys
from collections import Counter

import pefile

from instruction_census import census, code_ranges, lines_of, newer_than_pentium, part_of
from rebind_support import begin, finish, objdump_imports, report, run

# The DLLs NT 4.0 and Windows 2000 have that the tool may import from.
SYSTEM_DLLS = ("kernel32.dll", "msvcrt.dll", "advapi32.dll")


def read_list(path):
    """{(dll, function): source} of the list; problems with its lines."""
    entries, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) != 3 or fields[0] not in SYSTEM_DLLS:
                problems.append(f"{path}:{number}: not 'DLL FUNCTION SOURCE' of {SYSTEM_DLLS}: {line.strip()}")
                continue
            entries[(fields[0], fields[1])] = fields[2]
    return entries, problems


def stand_in_folder(context, folder, entries, left_out=()):
    """folder holding a stand-in of each listed DLL exporting its functions
    (but those left_out); [] or why one could not be made."""
    os.makedirs(folder)
    problems = []
    for dll in SYSTEM_DLLS:
        names = sorted(f for d, f in entries if d == dll and (d, f) not in left_out)
        definition = os.path.join(folder, dll.replace(".dll", ".def"))
        with open(definition, "w") as f:
            f.write(f'LIBRARY "{dll}"\nEXPORTS\n' + "".join(f"    {name} = StandIn\n" for name in names))
        built = subprocess.run([context.gcc, "-O2", "-s", "-nostdlib", "-shared", "-Wl,-e,_StandInEntry@12",
                                context.stand_in, definition, "-o", os.path.join(folder, dll)],
                               capture_output=True, text=True)
        if built.returncode != 0:
            problems.append(f"cannot make the stand-in {dll}: {built.stderr}")
    return problems


def main():
    context = begin("--tool", "--imports", "--objdump", "--gcc", "--stand-in", "--wine-run", "--build-tree",
                    "--work", "--objects", "--map")
    results = []
    objects = context.objects.split(";")
    problems = [f"{os.path.basename(path)}: {mnemonic} {operands}" for path in objects
                for mnemonic, operands in newer_than_pentium(context.objdump, path)]
    results.append(report(f"the tool's own code ({len(objects)} object files) holds nothing newer than the Pentium",
                          problems[:20] + ([f"and {len(problems) - 20} more"] if len(problems) > 20 else [])))
    counts = census(context.objdump, context.tool, context.map)
    own = counts.get("own", Counter())
    problems = [] if any(part_of(i) == "own" for _, _, i in code_ranges(context.map)) else \
        [f"{context.map} shows no code of the tool's own"]
    if own["pentium-pro"] or own["later"]:
        problems += lines_of({"own": own})
    print("\n".join("     " + line for line in lines_of(counts)))
    results.append(report("so does its code in the linked tool", problems))
    entries, problems = read_list(context.imports)
    imported = {(dll, name) for name, dlls in objdump_imports(context.objdump, context.tool).items() for dll in dlls}
    problems += [f"{dll}: not one of the DLLs NT 4.0 has that the tool may use"
                 for dll in sorted({d for d, _ in imported}) if dll not in SYSTEM_DLLS]
    problems += [f"{name} from {dll}: imported, and not in {os.path.basename(context.imports)} (list it with"
                 " where NT 4.0's export of it is known from, or stop importing it)"
                 for dll, name in sorted(imported) if (dll, name) not in entries]
    results.append(report(f"the {len(imported)} imports are all listed as NT 4.0's", problems))

    # The tool alone in a folder: the check follows its imports into the
    # stand-in system folder and nowhere else.
    work = os.path.abspath(context.work)
    tool = os.path.join(work, "tesmo-rebind.exe")
    shutil.copy(context.tool, tool)

    def check(name, system):
        log = os.path.join(work, name + ".log")
        return run([os.path.abspath(context.wine_run), os.path.abspath(context.build_tree), tool, "--check",
                    "--system", system, tool], log, cwd=work)

    problems = stand_in_folder(context, os.path.join(work, "nt4"), entries)
    status, text = check("nt4", os.path.join(work, "nt4")) if not problems else (None, "")
    if status != 0:
        problems.append(f"exit {status}, not 0")
    if re.search(r"missing|MISSING", text):
        problems.append("something is missing")
    results.append(report("its check of itself passes on the stand-in NT 4.0 system", problems, text))

    # The processor audit of the same check, at the processor the README
    # names and at the Pentium its own code is built for: each instruction
    # it finds is put down to its part of the link by the map. The tool's
    # own code has none; what the toolchain's runtime holds (CMOV and FCOMI
    # below the Pentium Pro, TZCNT in libmingwex, RDRAND in
    # std::random_device, which the tool does not call) and bytes of the
    # exception tables the linker puts in .text, which the audit decodes as
    # code, are said.
    base = pefile.PE(context.tool, fast_load=True).OPTIONAL_HEADER.ImageBase
    ranges = code_ranges(context.map)
    starts = [start for start, _, _ in ranges]
    for cpu, name in (("pentiumpro", "Pentium Pro"), ("pentium", "Pentium")):
        status, text = run([os.path.abspath(context.wine_run), os.path.abspath(context.build_tree), tool, "--check",
                            "--system", os.path.join(work, "nt4"), "--target", "nt4", "--cpu", cpu, "--verbose",
                            tool], os.path.join(work, f"audit_{cpu}.log"), cwd=work)
        found = Counter()
        for finding in re.findall(rf"instructions? that an? {name} lacks: (.*)", text):
            for mnemonic, addresses in re.findall(r"(\w+) \d+ \(((?:0x[0-9a-f]+ \(\.text\)(?:, )?)+)\)", finding):
                for rva in re.findall(r"0x([0-9a-f]+)", addresses):
                    address = base + int(rva, 16)
                    at = bisect.bisect_right(starts, address) - 1
                    inside = at >= 0 and address < ranges[at][1]
                    found[(part_of(ranges[at][2]) if inside else "data in .text", mnemonic)] += 1
        parts = Counter()
        for (part, _), count in found.items():
            parts[part] += count
        print(f"     the audit at a {name}: " + (", ".join(f"{n} in {p}" for p, n in sorted(parts.items())) or "nothing"))
        problems = [f"{n} {m} in the tool's own code" for (p, m), n in found.items() if p == "own"]
        if status not in (0, 1) or not (found or status == 0):
            problems.append(f"exit {status}, and {sum(found.values())} instructions found")
        results.append(report(f"the processor audit of its check of itself at a {name} finds nothing in its own code",
                              problems, text))

    # The same with one function the tool imports left out: the check must
    # name it, or its pass above proves nothing.
    left_out = min(imported & set(entries))
    problems = stand_in_folder(context, os.path.join(work, "short"), entries, {left_out})
    status, text = check("short", os.path.join(work, "short")) if not problems else (None, "")
    if status != 1:
        problems.append(f"exit {status}, not 1")
    if not re.search(rf"missing: {re.escape(left_out[1])} from {re.escape(left_out[0])}", text, re.I):
        problems.append(f"no 'missing: {left_out[1]} from {left_out[0]}'")
    results.append(report(f"a system without {left_out[1]} fails the check, naming it", problems, text))
    return finish(results)


if __name__ == "__main__":
    sys.exit(main())
