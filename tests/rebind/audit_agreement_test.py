#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The processor audit of tesmo-rebind.exe (Capstone, built for mingw-w64)
and an independent one (binutils' objdump, against the image test's list of
the i486's instructions) agree on each image given: the same count of each
instruction newer than the i486, image by image. The shipped tesmo.dll and
the example must have none by both; a program built with the toolchain's
own runtime (CMOV, FCOMI in its start-up code) shows they agree on a
non-empty answer.

audit_agreement_test.py --tool TESMO-REBIND.EXE --wine-run SCRIPT --build-tree DIR
                        --objdump OBJDUMP --work DIR [--clean IMAGE]... [--newer IMAGE]...
"""
import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
from image_test import I486_INSTRUCTIONS, I486_PREFIXES  # noqa: E402
from rebind_support import run  # noqa: E402

# objdump's names of the i486's instructions with a WAIT before them (9B),
# which it reads as one instruction; Capstone reads WAIT and the rest.
WAIT_FORMS = {"fstsw", "fstcw", "fstenv", "fsave", "fclex", "finit"}


def objdump_newer(objdump, path):
    """{mnemonic: count} of the instructions of path's code sections that the
    i486 lacks, as objdump reads them; a NOP with operands (0F 1F) is
    "multi-byte nop", as the tool names it."""
    listing = subprocess.run([objdump, "-d", "-M", "intel", path], check=True, capture_output=True,
                             text=True).stdout
    newer = collections.Counter()
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) < 3 or not re.fullmatch(r"\s*[0-9a-f]+:", fields[0]):
            continue
        words = fields[2].split(None, 1)
        while len(words) > 1 and words[0] in I486_PREFIXES:
            words = words[1].split(None, 1)
        if not words or words[0] == "(bad)":
            continue  # data in code: neither reads an instruction there
        mnemonic, operands = words[0], (words[1].strip() if len(words) > 1 else "")
        if mnemonic == "nop" and operands:
            newer["multi-byte nop"] += 1
            continue
        if mnemonic not in I486_INSTRUCTIONS | WAIT_FORMS:
            newer[mnemonic] += 1
    return newer


def tool_newer(args, work, path):
    """{mnemonic: count} the tool's audit finds at --cpu i486, and its exit status."""
    local = os.path.join(work, os.path.basename(path))
    shutil.copy(path, local)
    saved = os.getcwd()
    os.chdir(work)
    try:
        status, text = run([args.wine_run, args.build_tree, "tesmo-rebind.exe", "--check", "--json", "--verbose",
                            "--cpu", "i486", os.path.basename(path)],
                           os.path.join(work, os.path.basename(path) + ".log"))
    finally:
        os.chdir(saved)
    document = json.loads(text[text.index("{"):])
    newer = collections.Counter()
    for finding in document["findings"]:
        if finding["kind"] == "processor":
            for instruction in finding["instructions"]:
                newer[instruction["mnemonic"]] += instruction["count"]
    return status, newer


def main():
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--wine-run", "--build-tree", "--objdump", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--clean", action="append", default=[])
    parser.add_argument("--newer", action="append", default=[])
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    shutil.copy(args.tool, os.path.join(args.work, "tesmo-rebind.exe"))
    results = []
    for path, clean in [(p, True) for p in args.clean] + [(p, False) for p in args.newer]:
        by_objdump = objdump_newer(args.objdump, path)
        status, by_tool = tool_newer(args, args.work, path)
        problems = []
        if by_objdump != by_tool:
            problems.append(f"objdump {dict(sorted(by_objdump.items()))}, the tool {dict(sorted(by_tool.items()))}")
        if clean and (by_tool or status != 0):
            problems.append(f"not clean for the i486: exit {status}, {dict(by_tool)}")
        if not clean and (not by_tool or status != 1):
            problems.append(f"no newer instruction found: exit {status}")
        name = f"{os.path.basename(path)}: {sum(by_tool.values())} newer than the i486 by both"
        print(("ok   " if not problems else "FAIL ") + name + "".join("\n  " + p for p in problems))
        results.append(not problems)
    print(f"{results.count(True)} of {len(results)} cases passed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
