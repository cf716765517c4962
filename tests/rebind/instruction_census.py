#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The instructions of a linked image newer than the i486, the Pentium and
the Pentium Pro, counted with objdump -d and put down to the part of the
link each lies in by the linker's map: the program's own objects, or a
library of the toolchain's runtime. Only code is counted: what lies in no
input's code (the exception tables the linker puts at the end of .text) is
data.

The levels, by objdump's mnemonics: the Pentium's own (CPUID, CMPXCHG8B,
RDTSC, RDMSR, WRMSR, RSM); the Pentium Pro's (CMOVcc, FCMOVcc, FCOMI,
FUCOMI, RDPMC, UD2); and later ones (any on MMX or SSE registers, SYSENTER,
FXSAVE, the fences, RDRAND and the like). TZCNT and PAUSE are left out: a
processor before them runs them as BSF and NOP, as compilers count on.

instruction_census.py OBJDUMP IMAGE MAP    prints a line per part
"""
import bisect
import collections
import re
import subprocess
import sys

PENTIUM = {"cpuid", "cmpxchg8b", "rdtsc", "rdmsr", "wrmsr", "rsm"}
PENTIUM_PRO = {"fcomi", "fcomip", "fucomi", "fucomip", "rdpmc", "ud2"}
LATER = {"sysenter", "sysexit", "fxsave", "fxrstor", "emms", "femms", "sfence", "lfence", "mfence", "clflush",
         "ldmxcsr", "stmxcsr", "movnti", "rdrand", "rdseed", "popcnt", "lzcnt", "prefetchnta", "prefetcht0",
         "prefetcht1", "prefetcht2", "prefetchw", "crc32", "movbe"}
PREFIXES = {"lock", "rep", "repz", "repnz", "data16", "addr16"}
# Newer than each processor: the levels that came after it.
NEWER_THAN = {"i486": ("pentium", "pentium-pro", "later"), "Pentium": ("pentium-pro", "later"),
              "Pentium Pro": ("later",)}


def level(mnemonic, operands):
    """The first processor level that has the instruction, or None for one
    the i486 has."""
    if mnemonic in LATER or re.search(r"%[xy]?mm", operands):
        return "later"
    if mnemonic.startswith(("cmov", "fcmov")) or mnemonic in PENTIUM_PRO:
        return "pentium-pro"
    return "pentium" if mnemonic in PENTIUM else None


def instructions(objdump, path):
    """(address, mnemonic, operands) of each instruction objdump -d finds in path."""
    output = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True, capture_output=True,
                            text=True).stdout
    for line in output.splitlines():
        match = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if match:
            mnemonic, operands = match.group(2), match.group(3)
            if mnemonic in PREFIXES and operands:
                mnemonic, _, operands = operands.partition(" ")
            yield int(match.group(1), 16), mnemonic, operands.strip()


def newer_than_pentium(objdump, path):
    """[(mnemonic, operands)] of path's instructions newer than the Pentium's."""
    return [(m, o) for _, m, o in instructions(objdump, path) if level(m, o) in NEWER_THAN["Pentium"]]


def code_ranges(map_path):
    """[(start, end, input)] of every input's code (.text*) in a GNU ld map,
    in address order."""
    with open(map_path) as f:
        lines = f.read().splitlines()
    ranges = []
    for i, line in enumerate(lines):
        if not re.match(r"^ \.text\S*", line):
            continue
        # A long section name puts its address on the next line.
        rest = line if re.match(r"^ \S+\s+0x", line) else line + (lines[i + 1] if i + 1 < len(lines) else "")
        match = re.match(r"^ \S+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", rest)
        if match and int(match.group(2), 16) > 0:
            start = int(match.group(1), 16)
            ranges.append((start, start + int(match.group(2), 16), match.group(3)))
    return sorted(ranges)


def part_of(link_input):
    """The part of the link an input is: a library's name, or "own"."""
    match = re.search(r"lib([A-Za-z0-9_+]+)\.a\(", link_input)
    if match and not link_input.startswith("CMakeFiles") and "tesmo_rebind" not in match.group(1):
        return "lib" + match.group(1)
    return "own" if "CMakeFiles" in link_input or "tesmo_rebind" in link_input else link_input.split("/")[-1]


def census(objdump, image, map_path):
    """{part: Counter(level)} of image's code, each instruction put down to
    the input its address lies in."""
    ranges = code_ranges(map_path)
    starts = [start for start, _, _ in ranges]
    counts = collections.defaultdict(collections.Counter)
    for address, mnemonic, operands in instructions(objdump, image):
        found = level(mnemonic, operands)
        at = bisect.bisect_right(starts, address) - 1
        if found and at >= 0 and address < ranges[at][1]:
            counts[part_of(ranges[at][2])][found] += 1
    return counts


def lines_of(counts):
    """A line per part: how many instructions newer than each processor."""
    return [f"{part}: " + ", ".join(f"{sum(c[l] for l in levels)} newer than the {name}"
                                    for name, levels in NEWER_THAN.items())
            for part, c in sorted(counts.items())]


if __name__ == "__main__":
    print("\n".join(lines_of(census(*sys.argv[1:4]))))
