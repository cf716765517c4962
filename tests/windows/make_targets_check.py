#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Makefile as a user meets it: `make help` lists every target of the
Makefile and the variables JOBS and V, the README's table has a row for each
target it lists, and the host tool's targets ask cmake/install-deps for its
part alone, which holds none of the Windows build's toolchain.

make_targets_check.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys


def make(source, *arguments):
    # A make of its own, not a part of the one that may run this test.
    environment = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return subprocess.run(["make", "--no-print-directory", "-C", source, *arguments],
                          capture_output=True, text=True, env=environment)


def main():
    source = sys.argv[1]
    problems = []
    with open(os.path.join(source, "Makefile")) as f:
        makefile = f.read().replace("\\\n", " ")
    targets = set()
    for line in re.findall(r"^\.PHONY:(.*)$", makefile, re.MULTILINE):
        targets.update(line.split())
    targets.update(re.findall(r"^([a-z][\w-]*%?):", makefile, re.MULTILINE))
    targets -= {"all", "deps-%"}

    shown = make(source, "help")
    listed = set(re.findall(r"^  make (\S+)", shown.stdout, re.MULTILINE))
    if shown.returncode != 0:
        problems.append(f"make help: exit {shown.returncode}: {shown.stderr}")
    for target in sorted(targets):
        name = target.replace("%", "PRESET")
        if name not in listed:
            problems.append(f"make help does not list {name}")
    for variable in ("JOBS=", "V="):
        if not re.search(rf"^  {variable}", shown.stdout, re.MULTILINE):
            problems.append(f"make help does not name {variable}")

    with open(os.path.join(source, "README.md")) as f:
        rows = re.findall(r"^\| (`make[^|]*)\|", f.read(), re.MULTILINE)
    in_table = {name for row in rows for name in re.findall(r"`make ([^`\s]+)`", row)}
    for name in sorted(listed - in_table):
        problems.append(f"the README's Makefile targets table has no row for make {name}")

    windows_side = re.compile(r"mingw|wine|llvm|clang|lld|googletest|pefile")
    for target in ("rebind", "install-rebind"):
        planned = make(source, "-n", "V=1", target)
        parts = re.findall(r"^\./cmake/install-deps(.*)$", planned.stdout, re.MULTILINE)
        if [part.split() for part in parts] != [["host-tool"]]:
            problems.append(f"make {target} asks install-deps for {parts}, not the host-tool part alone")
    listing = subprocess.run([os.path.join(source, "cmake", "install-deps"), "--list", "host-tool"],
                             capture_output=True, text=True)
    packages = listing.stdout.split()
    if listing.returncode != 0 or not packages or any(windows_side.search(p) for p in packages):
        problems.append(f"install-deps --list host-tool: exit {listing.returncode}: {packages}")

    if problems:
        print("FAIL make targets:\n  " + "\n  ".join(problems))
        return 1
    print(f"ok   make help lists {len(listed)} targets; make rebind and install-rebind install {packages}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
