#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""make install-rebind PREFIX=DIR as a user runs it, in a build tree of its
own: bin/tesmo-rebind, of the header's release, and
share/man/man1/tesmo-rebind.1, which man reads without a warning, which
says what --help says, which is dated by the release (the changelog's
date), not by the day it was built, and which man finds as the README says
(DIR/bin on the PATH, or MANPATH). Then make uninstall-rebind: the two files
go, and the folders the install made, but not one that was there before.

install_test.py --source DIR --release VERSION --work DIR
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys

from rebind_support import run


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--release", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    prefix = os.path.join(args.work, "prefix")
    # A folder of the prefix that was there before, as /usr/local/share/man
    # is: uninstall-rebind leaves it.
    os.makedirs(os.path.join(prefix, "share", "man"))
    # A make of its own, not a part of the one that may run these tests,
    # dating the page as a user's build does.
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SOURCE_DATE_EPOCH")}
    tree = f"HOST_TOOLS_BUILD_DIR={os.path.join(args.work, 'tree')}"
    status, text = run(["make", "-C", args.source, "install-rebind", f"PREFIX={prefix}", "JOBS=2", tree],
                       os.path.join(args.work, "make.log"), env=environment)
    if status != 0:
        print(f"FAIL make install-rebind: exit {status}:\n{text}")
        return 1
    problems = []
    tool = os.path.join(prefix, "bin", "tesmo-rebind")
    page = os.path.join(prefix, "share", "man", "man1", "tesmo-rebind.1")
    installed = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                       for folder, _, names in os.walk(prefix) for name in names)
    if installed != ["bin/tesmo-rebind", "share/man/man1/tesmo-rebind.1"]:
        problems.append(f"installed: {installed}")
    status, text = run([tool, "--version"], os.path.join(args.work, "version.log"))
    if status != 0 or text != f"tesmo-rebind {args.release}\n":
        problems.append(f"{tool} --version: exit {status}, not tesmo-rebind {args.release}:\n{text}")
    if os.path.exists(page):
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                               env=dict(environment, MANPAGER="cat", MANWIDTH="80"))
        if shown.returncode != 0 or shown.stderr:
            problems.append(f"man --warnings -l: exit {shown.returncode}, warnings:\n{shown.stderr}")
        _, help_text = run([tool, "--help"], os.path.join(args.work, "help.log"))
        options = re.findall(r"^  (-[-\w]*)", help_text, re.MULTILINE)
        words = set(re.findall(r"-[-\w]+", shown.stdout.replace("\u2010", "-")))
        missing = [option for option in options if option not in words]
        if len(options) < 8 or missing:
            problems.append(f"options of --help ({options}) missing from the man page: {missing}")
        if args.release not in shown.stdout or "worst of all FILEs" not in shown.stdout:
            problems.append(f"the man page lacks the release or the text of --help:\n{shown.stdout}")
        with open(os.path.join(args.source, "CHANGELOG.md")) as f:
            released = re.search(rf"^## {re.escape(args.release)} \((\d+-\d+-\d+)\)$", f.read(), re.MULTILINE)
        with open(page) as f:
            title = next((line for line in f if line.startswith(".TH ")), "")
        month = datetime.date.fromisoformat(released.group(1)).strftime("%B %Y") if released else None
        if not month or f'"{month}"' not in title:
            problems.append(f"the man page is not dated by the release ({month}): {title.strip()}")
        for how, variable in (("with its bin on the PATH", ("PATH", f"{prefix}/bin:{os.environ['PATH']}")),
                              ("with MANPATH", ("MANPATH", f"{prefix}/share/man:"))):
            found = subprocess.run(["man", "-w", "tesmo-rebind"], capture_output=True, text=True,
                                   env=dict(environment, **{variable[0]: variable[1]}))
            if found.stdout.strip() != page:
                problems.append(f"man -w tesmo-rebind {how}: {found.stdout.strip() or found.stderr.strip()}")
    if problems:
        print("FAIL make install-rebind:\n  " + "\n  ".join(problems))
        return 1
    print("ok   make install-rebind")

    status, text = run(["make", "-C", args.source, "uninstall-rebind", tree],
                       os.path.join(args.work, "uninstall.log"), env=environment)
    left = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                  for folder, folders, names in os.walk(prefix) for name in folders + names)
    if status != 0 or left != ["share", "share/man"]:
        print(f"FAIL make uninstall-rebind: exit {status}, left in the prefix: {left}\n{text}")
        return 1
    print("ok   make uninstall-rebind")
    return 0


if __name__ == "__main__":
    sys.exit(main())
