#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind.exe on a whole process under Wine: a program that waits on a
key and the DLL beside it that releases it, both linked against ntdll's
import library, with tesmo.dll beside them. Half rebound (the program only),
the two never meet, and the check of the program (given as cmd leaves a
wildcard: the tool expands it) flags the DLL and names it to rewrite. Then
the folder is rewritten in one command: the check passes, in text and in
JSON, and the wait and the release meet.

process_end_to_end_test.py --tool EXE --tesmo DLL --program EXE --dll DLL
                           --wine-run SCRIPT --build-tree DIR --work DIR
"""
import argparse
import json
import os
import re
import shutil
import sys

from rebind_support import run


def main():
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--tesmo", "--program", "--dll", "--wine-run", "--build-tree", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    for source, target in ((args.program, "meet.exe"), (args.dll, "meet.dll"), (args.tesmo, "tesmo.dll")):
        shutil.copy(source, os.path.join(args.work, target))
    failures = []

    def expect(condition, what):
        print(("ok   " if condition else "FAIL ") + what)
        if not condition:
            failures.append(what)

    def wine(log, *command):
        saved = os.getcwd()
        os.chdir(args.work)
        try:
            return run([args.wine_run, args.build_tree] + list(command), os.path.join(args.work, log))
        finally:
            os.chdir(saved)

    tool = os.path.abspath(args.tool)
    status, text = wine("rebind-program.log", tool, "--in-place", "--no-backup", "meet.exe")
    expect(status == 0 and "rebound: 1 import now from tesmo.dll" in text, f"the program alone rebound:\n{text}")
    status, text = wine("half.log", "meet.exe")
    expect(status == 1 and re.search(r"wait 0x00000102, release 0x(?!00000000)", text),
           f"half rebound, the wait times out and the release meets nothing: {text.strip()}")
    status, text = wine("check-half.log", tool, "--check", "*.exe")
    expect(status == 1 and re.search(r"^meet\.exe: {5}meet\.dll: NtReleaseKeyedEvent from ntdll\.dll\r?$", text, re.M)
           and re.search(r"^meet\.exe: meet\.dll does not take these from tesmo\.dll", text, re.M)
           and re.search(r"^meet\.exe: to rewrite: meet\.dll ", text, re.M),
           f"--check *.exe flags the DLL and names it to rewrite:\n{text}")
    status, text = wine("rebind-folder.log", tool, "--in-place", ".")
    expect(status == 0 and text.count("rebound: ") == 1 and text.count(": nothing to do:") == 2,
           f"--in-place on the folder rewrites the DLL alone:\n{text}")
    status, text = wine("check-folder.log", tool, "--check", ".")
    expect(status == 0 and re.search(r"^\S*meet\.exe: ok: every module that uses the four takes them from tesmo\.dll",
                                     text, re.M) and "meet.dll.orig: a backup" in text,
           f"--check of the folder passes and warns of the backup:\n{text}")
    # Every path of a folder's files has a backslash here, which the JSON
    # document escapes.
    status, text = wine("check-json.log", tool, "--check", "--json", ".")
    try:
        document = json.loads(text)
    except ValueError as error:
        document = {}
        text += f"\n(not one JSON document: {error})"
    paths = [f.get("path") for f in document.get("files", [])]
    roots = [p.get("root") for p in document.get("processes", [])]
    expect(status == 0 and document.get("status") == 0 and paths == [".\\meet.dll", ".\\meet.exe", ".\\tesmo.dll"]
           and roots == [".\\meet.exe"], f"--check --json of the folder: its files and its program by their paths:\n{text}")
    status, text = wine("met.log", "meet.exe")
    expect(status == 0 and "wait 0x00000000, release 0x00000000" in text,
           f"rebound whole, the wait and the release meet: {text.strip()}")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
