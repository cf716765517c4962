#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind.exe end to end under Wine, on a program and a DLL linked
against ntdll's import library, for each variant (stripped, and with debug
information and a COFF symbol table): before, they import the four and
NtClose from ntdll.dll and show the platform's behaviour; the tool's check
says so; after --in-place, the check passes, the four come from tesmo.dll
with tesmo's hints and NtClose still from ntdll.dll, and at run time they
show tesmo's behaviour: the DLL loaded by a program that was never rebound.
A second run has nothing to do, and --restore puts the originals back. On
the way: -o onto the input, however spelt, is refused, -o onto a folder
leaves no temporary file, and what is at a temporary name is passed over. Last, Wine's relay trace of --in-place shows
each file flushed to disk before it is moved into place.

end_to_end_test.py --tool EXE --tesmo DLL --client EXE --variant NAME PROGRAM DLL [--variant ...]
                   --wine-run SCRIPT --build-tree DIR --objdump OBJDUMP --work DIR
"""
import argparse
import os
import re
import shutil
import sys

import pefile

from rebind_support import KEYED_FUNCTIONS, import_problems, pefile_imports, run


# A line of Wine's relay trace: the thread, a call into kernel32 with its
# arguments or its return with the value.
RELAY = re.compile(r"^(\w+):(Call|Ret) +(?:KERNEL32|KERNELBASE)\.(\w+)\((.*?)\)(?: retval=(\w+))?")
MOVEFILE_WRITE_THROUGH = 0x8


def relay_calls(path):
    """The calls into kernel32 of a relay trace, in order: [name, the
    strings among its arguments, its arguments, its value]."""
    calls, pending = [], {}
    with open(path, errors="replace") as f:
        for line in f:
            match = RELAY.match(line)
            if not match:
                continue
            thread, kind, name, arguments, value = match.groups()
            if kind == "Call":
                call = [name, re.findall(r'L"((?:[^"\\]|\\.)*)"', arguments),
                        [a.split(" ")[0] for a in arguments.split(",")], None]
                calls.append(call)
                pending.setdefault((thread, name), []).append(call)
            elif pending.get((thread, name)):
                pending[(thread, name)].pop()[3] = value
    return calls


def write_order_problems(calls, targets):
    """What is wrong in calls with the writes of targets: each must be a
    temporary file created, written, flushed (FlushFileBuffers) and closed,
    then moved over its name with MOVEFILE_WRITE_THROUGH, in that order."""
    problems, moved = [], []
    for at, (name, strings, arguments, value) in enumerate(calls):
        if name != "MoveFileExW" or len(strings) != 2 or value != "00000001":
            continue
        temporary, target = strings
        moved.append(target)
        if not int(arguments[2], 16) & MOVEFILE_WRITE_THROUGH:
            problems.append(f"{target}: moved without MOVEFILE_WRITE_THROUGH ({arguments[2]})")
        created = [i for i, c in enumerate(calls[:at]) if c[0] == "CreateFileW" and c[1] == [temporary]]
        if ".tesmo-rebind-" not in temporary or not created:
            problems.append(f"{target}: moved from {temporary}, which it was not created as")
            continue
        handle = calls[created[-1]][3]
        own = [c[0] for c in calls[created[-1] + 1:at] if c[2][:1] == [handle]]
        closed = own.index("CloseHandle") if "CloseHandle" in own else len(own)
        writes = [i for i, n in enumerate(own[:closed]) if n == "WriteFile"]
        flushes = [i for i, n in enumerate(own[:closed]) if n == "FlushFileBuffers"]
        if closed == len(own) or not writes or not flushes or flushes[-1] < writes[-1]:
            problems.append(f"{target}: not created, written, flushed and closed before the move: {own}")
    if moved != targets:
        problems.append(f"moved into place: {moved}, not {targets}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    for option in ("--tool", "--tesmo", "--client", "--wine-run", "--build-tree", "--objdump", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--variant", nargs=3, action="append", required=True, metavar=("NAME", "PROGRAM", "DLL"))
    args = parser.parse_args()
    tesmo_names = sorted(e.name.decode() for e in pefile.PE(args.tesmo).DIRECTORY_ENTRY_EXPORT.symbols)
    failures = []

    def expect(condition, what):
        print(("ok   " if condition else "FAIL ") + what)
        if not condition:
            failures.append(what)

    for name, program, dll in args.variant:
        work = os.path.join(args.work, name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        for source, target in ((program, "keyed_probe.exe"), (dll, "keyed_probe.dll"),
                               (args.client, "keyed_probe_client.exe"), (args.tesmo, "tesmo.dll"),
                               (args.tool, "tesmo-rebind.exe")):
            shutil.copy(source, os.path.join(work, target))
        images = ["keyed_probe.exe", "keyed_probe.dll"]
        paths = [os.path.join(work, image) for image in images]
        originals = [open(path, "rb").read() for path in paths]
        client = open(os.path.join(work, "keyed_probe_client.exe"), "rb").read()

        def wine(log, *command, env=None):
            saved = os.getcwd()
            os.chdir(work)
            try:
                return run([args.wine_run, args.build_tree] + list(command), os.path.join(work, log), env=env)
            finally:
                os.chdir(saved)

        all_ntdll = {function: "ntdll.dll" for function in KEYED_FUNCTIONS + ("NtClose",)}
        for path in paths:
            problems = import_problems(args.objdump, path, all_ntdll)
            expect(not problems, f"{name}: {os.path.basename(path)} imports the four and NtClose from ntdll.dll "
                                 f"before {problems}")
        for runner in ("keyed_probe.exe", "keyed_probe_client.exe"):
            status, text = wine(f"{runner}.platform.log", runner, "platform")
            expect(status == 0, f"{name}: {runner} shows the platform's behaviour before: {text.strip()}")

        status, text = wine("check-before.log", "tesmo-rebind.exe", "--check", *images)
        expect(status == 1 and text.count("ntdll.dll (by name)") == 8,
               f"{name}: --check before exits 1 naming ntdll.dll for all eight:\n{text}")
        for spelling in (".\\keyed_probe.exe", "KEYED_PROBE.EXE"):
            status, text = wine("same-file.log", "tesmo-rebind.exe", "keyed_probe.exe", "-o", spelling)
            expect(status == 2 and "--in-place" in text and open(paths[0], "rb").read() == originals[0],
                   f"{name}: -o {spelling} onto the input is refused, pointing to --in-place:\n{text}")
        # A move onto a folder fails once the temporary file is written: it
        # is removed, whatever the failure.
        os.makedirs(os.path.join(work, "folder"))
        status, text = wine("onto-folder.log", "tesmo-rebind.exe", "keyed_probe.exe", "-o", "folder")
        left = [f for f in os.listdir(work) if ".tesmo-rebind-" in f]
        expect(status == 2 and not left and not os.listdir(os.path.join(work, "folder")),
               f"{name}: -o onto a folder fails, leaving no temporary file {left}:\n{text}")
        # Whatever is at the first temporary name tried is passed over, left as it is.
        planted = os.path.join(work, "keyed_probe.exe.orig.tesmo-rebind-tmp")
        with open(planted, "wb") as f:
            f.write(b"planted")
        os.makedirs(os.path.join(work, "keyed_probe.dll.tesmo-rebind-tmp"))
        status, text = wine("rebind.log", "tesmo-rebind.exe", "--in-place", *images,
                            env=dict(os.environ, TESMO_REBIND_TEMPORARY_SUFFIX="tmp"))
        expect(status == 0 and text.count("rebound: 4 imports now from tesmo.dll") == 2
               and text.rstrip().endswith("tesmo-rebind: 2 files: 2 rebound"),
               f"{name}: --in-place rebinds both, then counts them:\n{text}")
        expect(open(planted, "rb").read() == b"planted" and
               os.path.isdir(os.path.join(work, "keyed_probe.dll.tesmo-rebind-tmp")),
               f"{name}: a file and a folder at temporary names are left as they were")
        for path, original in zip(paths, originals):
            expect(open(path + ".orig", "rb").read() == original, f"{name}: {path}.orig holds the original")

        after = {function: "tesmo.dll" for function in KEYED_FUNCTIONS}
        after["NtClose"] = "ntdll.dll"
        for path in paths:
            problems = import_problems(args.objdump, path, after)
            expect(not problems, f"{name}: {os.path.basename(path)} imports the four from tesmo.dll and NtClose "
                                 f"from ntdll.dll after {problems}")
            hints = {function: entries[0][1] for function, entries in pefile_imports(path).items()
                     if function in KEYED_FUNCTIONS}
            expect(all(hints[f] == tesmo_names.index(f) for f in KEYED_FUNCTIONS),
                   f"{name}: each hint is the index in tesmo.dll's export names ({hints})")
            expect(pefile.PE(path).verify_checksum(), f"{name}: {os.path.basename(path)}'s checksum is right")
        status, text = wine("check-after.log", "tesmo-rebind.exe", "--check", *images)
        expect(status == 0 and text.count("tesmo.dll (by name)") == 8, f"{name}: --check after exits 0:\n{text}")

        for runner in ("keyed_probe.exe", "keyed_probe_client.exe"):
            status, text = wine(f"{runner}.tesmo.log", runner, "tesmo")
            expect(status == 0, f"{name}: {runner} shows tesmo's behaviour after: {text.strip()}")
        expect(open(os.path.join(work, "keyed_probe_client.exe"), "rb").read() == client,
               f"{name}: the DLL's client was never rebound")

        rebound = [open(path, "rb").read() for path in paths]
        status, text = wine("again.log", "tesmo-rebind.exe", "--in-place", "--no-backup", *images)
        expect(status == 0 and text.count(": nothing to do:") == 2 and
               [open(path, "rb").read() for path in paths] == rebound,
               f"{name}: rebinding again has nothing to do and changes nothing:\n{text}")
        status, text = wine("restore.log", "tesmo-rebind.exe", "--restore", *images)
        expect(status == 0 and [open(path, "rb").read() for path in paths] == originals and
               not any(os.path.exists(path + ".orig") for path in paths),
               f"{name}: --restore puts both originals back:\n{text}")

    # Each write of --in-place goes down to the disk before it takes its
    # name: Wine's relay trace shows the calls into kernel32 in order.
    work = os.path.join(args.work, "traced")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(args.variant[0][1], os.path.join(work, "keyed_probe.exe"))
    environment = os.path.join(os.path.dirname(args.wine_run), "wine-environment")
    trace = os.path.join(work, "relay.log")
    saved = os.getcwd()
    os.chdir(work)
    try:
        # As wine-run runs it, but with the relay trace on.
        status, _ = run(["bash", "-c", 'source "$0" "$1" && shift && WINEDEBUG=+relay exec wine "$@"', environment,
                         args.build_tree, os.path.abspath(args.tool), "--in-place", "keyed_probe.exe"], trace)
    finally:
        os.chdir(saved)
    problems = write_order_problems(relay_calls(trace), ["keyed_probe.exe.orig", "keyed_probe.exe"])
    expect(status == 0 and not problems, f"--in-place, traced: each file created, written, flushed, closed, then "
                                         f"moved into place {problems}")

    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
