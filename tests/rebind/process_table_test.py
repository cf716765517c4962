#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind --check on whole processes, over folders the test lays out
from the process fixtures (--fixtures): a program and the DLLs beside it,
DLLs that forward two of the four to tesmo and to ntdll, stand-ins for
tesmo.dll and for an older system's DLLs, DLLs that are nowhere. Each row:
the folder, what is run before the check (a rewrite), the check's arguments,
its exit status, the lines it must print and the lines it must not. Then
--in-place on a folder, --json, and folders as arguments.

process_table_test.py --tool TESMO-REBIND --fixtures DIR --work DIR
"""
import dataclasses
import json
import os
import re
import resource
import shutil
import subprocess
import sys

from rebind_support import begin, case_folder, finish, read, report, run, signed

# What each kind of folder holds: (its name in the case, the fixture).
HALF = [("app/app.exe", "app.exe"), ("app/keyed.dll", "keyed.dll"), ("app/plain.dll", "plain.dll"),
        ("app/tesmo.dll", "tesmo.dll")]
SYSTEM = [("system/kernel32.dll", "system/kernel32.dll"), ("system/ntdll.dll", "system/ntdll.dll")]
TO_TESMO = [("app/fwd_app.exe", "fwd_app.exe"), ("app/keyedfwd.dll", "fwd_tesmo/keyedfwd.dll")]
TO_NTDLL = [("app/fwd_app.exe", "fwd_app.exe"), ("app/keyedfwd.dll", "fwd_ntdll/keyedfwd.dll")]
APP = "{dir}/app/app.exe"
FWD_APP = "{dir}/app/fwd_app.exe"
REBIND_PROGRAM = [["--in-place", "--no-backup", APP]]
REBIND_FOLDER = [["--in-place", "--no-backup", "{dir}/app"]]


@dataclasses.dataclass
class Case:
    name: str
    files: list
    arguments: list
    status: int
    expect: list  # patterns a line of the output must match, each
    absent: list = dataclasses.field(default_factory=list)
    before: list = dataclasses.field(default_factory=list)  # tool runs that prepare the folder
    cut: dict = dataclasses.field(default_factory=dict)  # a file of the case -> the bytes it is cut to
    prepare: object = None  # (context, case folder) -> None: files made or changed before the runs


def patched(case_dir, target, old, new, count=1):
    """Replaces old by new (as long, or padded with NULs when a string
    ends there) in a file of the case, count times."""
    path = os.path.join(case_dir, target)
    data = read(path)
    if data.count(old) != count or len(new) > len(old):
        raise ValueError(f"{target}: {old!r} is there {data.count(old)} times, not {count}")
    with open(path, "wb") as f:
        f.write(data.replace(old, new.ljust(len(old), b"\0")))


def import_from_a_folder(context, case_dir):
    """app.exe imports keyed.dll as sub\\k.dll, which is there."""
    patched(case_dir, "app/app.exe", b"keyed.dll", b"sub\\k.dll")


def forwarder_chain(length, loop=False):
    """keyedfwd.dll forwards two of the four to fw001.dll, which forwards
    them to fw002.dll, and so on to fwLENGTH.dll, which forwards them to
    tesmo.dll; or, when loop, back to fw001.dll."""
    def prepare(context, case_dir):
        source = os.path.join(context.fixtures, "fwd_tesmo", "keyedfwd.dll")
        for index in range(1, length + 1):
            shutil.copy(source, os.path.join(case_dir, "app", f"fw{index:03d}.dll"))
            following = b"fw001." if loop and index == length else f"fw{index + 1:03d}.".encode()
            if index < length or loop:
                patched(case_dir, f"app/fw{index:03d}.dll", b"tesmo.", following, 2)
        patched(case_dir, "app/keyedfwd.dll", b"tesmo.", b"fw001.", 2)
    return prepare


def wait_forwarded_by_ordinal(context, case_dir):
    """keyedfwd.dll forwards NtWaitForKeyedEvent to ntdll.#212."""
    patched(case_dir, "app/keyedfwd.dll", b"ntdll.NtWaitForKeyedEvent\0", b"ntdll.#212\0")


def forwarded_to_tesmo_by_ordinal(context, case_dir):
    """keyedfwd.dll forwards the two to tesmo by ordinal, tesmo.#3 and
    tesmo.#4 (its ordinals of the two)."""
    patched(case_dir, "app/keyedfwd.dll", b"tesmo.NtReleaseKeyedEvent\0", b"tesmo.#3\0")
    patched(case_dir, "app/keyedfwd.dll", b"tesmo.NtWaitForKeyedEvent\0", b"tesmo.#4\0")


def keyed_signed(context, case_dir):
    path = os.path.join(case_dir, "app", "keyed.dll")
    data = signed(bytearray(read(path)))
    with open(path, "wb") as f:
        f.write(data)


CHAIN = ", ".join(f"fw{index:03d}\\.dll" for index in range(1, 18))
CLASH = [("app/KEYED.DLL", "keyed.dll")]


CASES = [
    Case("a program and its DLLs beside it, none rebound", HALF, ["--check", APP], 1,
         [r"^\S+app\.exe: the process of this program, 4 modules:$",
          r"^\S+: {3}app\.exe: NtCreateKeyedEvent, NtWaitForKeyedEvent from ntdll\.dll$",
          r"^\S+: {5}keyed\.dll: NtReleaseKeyedEvent from ntdll\.dll$",
          r"^\S+: {5}plain\.dll$",
          r"^\S+: keyed\.dll does not take these from tesmo\.dll: NtReleaseKeyedEvent from ntdll\.dll$",
          r"^\S+: to rewrite: \S+/app/app\.exe \S+/app/keyed\.dll \("], [r"beside it"]),
    Case("half rebound: the program, not the DLL it loads", HALF, ["--check", APP], 1,
         [r"^\S+: {3}app\.exe: NtCreateKeyedEvent, NtWaitForKeyedEvent from tesmo\.dll$",
          r"^\S+: {5}tesmo\.dll$",
          r"^\S+: keyed\.dll does not take these from tesmo\.dll: NtReleaseKeyedEvent from ntdll\.dll$",
          r"^\S+: to rewrite: \S+/app/keyed\.dll \("],
         [r"app\.exe does not take", r"^ok"], REBIND_PROGRAM),
    Case("the folder rewritten in one command", HALF, ["--check", APP], 0,
         [r"^\S+: {5}keyed\.dll: NtReleaseKeyedEvent from tesmo\.dll$",
          r"^\S+: ok: every module that uses the four takes them from tesmo\.dll; not checked: "],
         [r"does not take", r"to rewrite"], REBIND_FOLDER),
    Case("two of the four through a DLL that forwards them to tesmo", TO_TESMO + [("app/tesmo.dll", "tesmo.dll")],
         ["--check", FWD_APP], 0,
         [r"^\S+: {3}fwd_app\.exe: NtReleaseKeyedEvent, NtWaitForKeyedEvent from tesmo\.dll through keyedfwd\.dll$",
          r"^\S+: {5}keyedfwd\.dll: NtReleaseKeyedEvent, NtWaitForKeyedEvent forwarded to tesmo\.dll$",
          r"^\S+: {7}tesmo\.dll \[forwarded to\]$",
          r"^\S+: ok: "], [r"does not take", r"missing"]),
    # tesmo.dll is never the target system's own: without --system too, one
    # not beside the program is missing, however its name is spelt.
    Case("rebound, tesmo.dll not copied, no --system", [f for f in HALF if f[1] != "tesmo.dll"], ["--check", APP], 1,
         [r"^\S+: {5}tesmo\.dll \(MISSING\)$", r"^\S+: missing: tesmo\.dll, imported by app\.exe: ",
          r"^\S+: missing: tesmo\.dll, imported by keyed\.dll: "],
         [r"tesmo\.dll.*not followed", r"^\S+: ok"], REBIND_FOLDER),
    Case("forwarded to tesmo, tesmo.dll not copied, no --system", TO_TESMO, ["--check", FWD_APP], 1,
         [r"^\S+: {7}tesmo\.dll \[forwarded to\] \(MISSING\)$",
          r"^\S+: missing: NtWaitForKeyedEvent from keyedfwd\.dll, imported by fwd_app\.exe: keyedfwd\.dll "
          r"forwards it to tesmo\.dll, which is found nowhere$"], [r"tesmo\.dll.*not followed", r"^\S+: ok"]),
    Case("rebound, TESMO.DLL beside in capitals", [f if f[1] != "tesmo.dll" else ("app/TESMO.DLL", "tesmo.dll")
                                                  for f in HALF], ["--check", APP], 0,
         [r"^\S+: {5}tesmo\.dll$", r"^\S+: ok: "], [r"MISSING", r"missing"], REBIND_FOLDER),
    Case("forwarded to tesmo, with tesmo.dll beside and the target's DLLs", TO_TESMO + [("app/tesmo.dll", "tesmo.dll")]
         + SYSTEM, ["--check", "--system", "{dir}/system", FWD_APP], 0,
         [r"^\S+: {7}tesmo\.dll \[forwarded to\]$", r"^\S+: ok: "], [r"missing"]),
    Case("forwarded to a tesmo.dll that is nowhere", TO_TESMO + SYSTEM, ["--check", "--system", "{dir}/system", FWD_APP],
         1, [r"^\S+: {7}tesmo\.dll \[forwarded to\] \(MISSING\)$",
             r"^\S+: missing: NtWaitForKeyedEvent from keyedfwd\.dll, imported by fwd_app\.exe: keyedfwd\.dll "
             r"forwards it to tesmo\.dll, which is found nowhere$"]),
    # A DLL that only a forwarder brings in loads, and imports, as any other:
    # what it lacks on the target stops the program too.
    Case("a DLL reached through a forwarder alone, its own imports resolved",
         TO_TESMO + [("app/tesmo.dll", "keyed.dll")] + SYSTEM, ["--check", "--system", "{dir}/system", FWD_APP], 1,
         [r"^\S+: {7}tesmo\.dll \[forwarded to\]",
          r"^\S+: missing: NtReleaseKeyedEvent from ntdll\.dll, imported by tesmo\.dll: ntdll\.dll does not export "
          r"it$"]),
    # Its forwarders cannot be followed: where the two end is not known, and
    # the summary does not count the program as taking them elsewhere.
    Case("the DLL that forwards two of the four cannot be read", TO_TESMO + [("app/tesmo.dll", "tesmo.dll")],
         ["--check", FWD_APP, "{dir}/app/keyedfwd.dll"], 2,
         [r"^\S+: {5}keyedfwd\.dll \(\S+/app/keyedfwd\.dll: cannot be read\)$",
          r"^\S+: cannot tell where fwd_app\.exe takes NtReleaseKeyedEvent, NtWaitForKeyedEvent from: keyedfwd\.dll "
          r"cannot be read$",
          r"^\S+: cannot read \S+/app/keyedfwd\.dll: truncated: ",
          r"^tesmo-rebind: 2 files, 1 process, 2 modules; failing: 1 process, 0 modules taking one of the four "
          r"elsewhere, 0 missing DLLs or imports, 1 unreadable$"],
         [r"does not take", r"from keyedfwd\.dll", r"^\S+: ok"], cut={"app/keyedfwd.dll": 300}),
    Case("two of the four through a DLL that forwards them to ntdll", TO_NTDLL, ["--check", FWD_APP], 1,
         [r"^\S+: fwd_app\.exe does not take these from tesmo\.dll: NtReleaseKeyedEvent, NtWaitForKeyedEvent from "
          r"ntdll\.dll through keyedfwd\.dll$",
          r"^\S+: keyedfwd\.dll does not take these from tesmo\.dll: NtReleaseKeyedEvent, NtWaitForKeyedEvent "
          r"forwarded to ntdll\.dll$",
          r"^\S+: to rewrite: \S+/app/keyedfwd\.dll \("]),
    Case("what the target system lacks", [("app/system_app.exe", "system_app.exe")] + SYSTEM,
         ["--check", "--system", "{dir}/system", "{dir}/app/system_app.exe"], 1,
         [r"^\S+: {5}KERNEL32\.dll \(system: \S+/system/kernel32\.dll\)$",
          r"^\S+: {5}absent\.dll \(MISSING\)$",
          r"^\S+: missing: absent\.dll, imported by system_app\.exe: in neither the program's folder nor a system",
          r"^\S+: missing: QueryUnbiasedInterruptTime from KERNEL32\.dll, imported by system_app\.exe: KERNEL32\.dll "
          r"does not export it$",
          r"^\S+: missing: ordinal 900 from KERNEL32\.dll, imported by system_app\.exe",
          r"^\S+: missing: GetThreadGroupAffinity from KERNEL32\.dll, imported by system_app\.exe: KERNEL32\.dll "
          r"forwards it to RtlGetThreadGroupAffinity in ntdll\.dll, which does not export it$",
          r"^\S+: missing: RtlDllShutdownInProgress from ntdll\.dll, imported by system_app\.exe"],
         [r"missing: (ExitProcess|NtClose)", r"^ok"]),
    Case("without --system, a DLL not beside is the system's", [("app/system_app.exe", "system_app.exe")],
         ["--check", "{dir}/app/system_app.exe"], 0,
         [r"^\S+: {5}absent\.dll \(the system's: not followed\)$",
          r"^\S+: ok: no module of it imports the four; not checked: "],
         [r"missing"]),
    Case("the four from tesmo.dll beside, the target's ntdll lacking them", HALF + SYSTEM,
         ["--check", "--system", "{dir}/system", APP], 0,
         [r"^\S+: {7}ntdll\.dll \(system: \S+/system/ntdll\.dll\)$", r"^\S+: ok: "], [r"missing"], REBIND_FOLDER),
    Case("half rebound for a target whose ntdll lacks the four", HALF + SYSTEM,
         ["--check", "--system", "{dir}/system", APP], 1,
         [r"^\S+: keyed\.dll does not take these from tesmo\.dll: NtReleaseKeyedEvent from ntdll\.dll$",
          r"^\S+: missing: NtReleaseKeyedEvent from ntdll\.dll, imported by keyed\.dll: ntdll\.dll does not export"],
         [r"missing: NtClose"], REBIND_PROGRAM),
    Case("a DLL beside the program gone", [f for f in HALF if f[1] != "keyed.dll"] + SYSTEM,
         ["--check", "--system", "{dir}/system", APP], 1,
         [r"^\S+: {5}keyed\.dll \(MISSING\)$", r"^\S+: missing: keyed\.dll, imported by app\.exe: "],
         [r"^\S+: missing: KeyedRelease"], REBIND_FOLDER),
    Case("a delay-loaded DLL that is nowhere: a warning", [("app/delay_user.dll", "delay_user.dll")] + SYSTEM,
         ["--check", "--system", "{dir}/system", "{dir}/app/delay_user.dll"], 0,
         [r"^\S+: a DLL no program given loads, 2 modules:$",
          r"^\S+: {5}lazy\.dll \[delay-loaded\] \(MISSING\)$",
          r"^\S+: warning: missing at its first call \(delay-loaded\): lazy\.dll, imported by delay_user\.dll"],
         [r"^\S+: missing"]),
    Case("a DLL that a program given loads joins its process", HALF + [("app/delay_user.dll", "delay_user.dll")],
         ["--check", APP, "{dir}/app/keyed.dll", "{dir}/app/delay_user.dll"], 1,
         [r"^\S+/app/keyed\.dll: NtReleaseKeyedEvent: ntdll\.dll \(by name\)$",
          r"^\S+/app/delay_user\.dll: a DLL no program given loads",
          r"^tesmo-rebind: 3 files, 2 processes, 6 modules; failing: 1 process, 2 modules taking one of the four "
          r"elsewhere, 0 missing DLLs or imports, 0 unreadable$"],
         [r"keyed\.dll: a DLL no program"]),
    # The loader looks an import named with a folder up under the program's
    # folder: not found there, it is not the system's either.
    Case("an import named with a folder, half rebound", [f for f in HALF if f[1] != "keyed.dll"]
         + [("app/sub/k.dll", "keyed.dll")], ["--check", APP], 1,
         [r"^\S+: {5}sub\\k\.dll: NtReleaseKeyedEvent from ntdll\.dll$",
          r"^\S+: sub\\k\.dll does not take these from tesmo\.dll: NtReleaseKeyedEvent from ntdll\.dll$",
          r"^\S+: to rewrite: \S+/app/sub/k\.dll \("],
         [r"k\.dll \(the system's: not followed", r"^\S+: ok"], REBIND_PROGRAM, prepare=import_from_a_folder),
    Case("a chain of 18 forwarders that does not loop", TO_TESMO + [("app/tesmo.dll", "tesmo.dll")],
         ["--check", FWD_APP], 0,
         [r"^\S+: {3}fwd_app\.exe: NtReleaseKeyedEvent, NtWaitForKeyedEvent from tesmo\.dll through keyedfwd\.dll, "
          + CHAIN + r"$", r"^\S+: ok: "], [r"in a loop", r"missing"], prepare=forwarder_chain(17)),
    Case("forwarders in a loop, said once", TO_TESMO, ["--check", FWD_APP], 1,
         [r"^\S+: missing: NtWaitForKeyedEvent from keyedfwd\.dll, imported by fwd_app\.exe: its forwarders go round "
          r"in a loop: keyedfwd\.dll, fw001\.dll, fw002\.dll, then fw001\.dll again$",
          r"^\S+: {3}fwd_app\.exe: NtReleaseKeyedEvent, NtWaitForKeyedEvent in a loop of forwarders through "
          r"keyedfwd\.dll, fw001\.dll, fw002\.dll$"],
         [r"fw001\.dll, fw002\.dll, fw001\.dll", r"^\S+: missing: \S+ from fw00", r"^\S+: ok"],
         prepare=forwarder_chain(2, loop=True)),
    Case("an export forwarded to an ordinal of ntdll", TO_NTDLL, ["--check", FWD_APP, "{dir}/app/keyedfwd.dll"], 1,
         [r"^\S+/keyedfwd\.dll: an export forwarded to ntdll\.#212: may be one of the four; ntdll's ordinals differ "
          r"between builds$",
          r"^\S+: {5}keyedfwd\.dll: NtReleaseKeyedEvent forwarded to ntdll\.dll; by ordinal 212 of ntdll\.dll "
          r"forwarded to ntdll\.dll \(ntdll's ordinals differ between builds: it may be one of the four\)$"],
         prepare=wait_forwarded_by_ordinal),
    Case("a DLL only a forwarder brings in, found nowhere", [("app/keyedfwd.dll", "fwd_tesmo/keyedfwd.dll")],
         ["--check", "{dir}/app/keyedfwd.dll"], 1,
         [r"^\S+: {5}tesmo\.dll \[forwarded to\] \(MISSING\)$",
          r"^\S+: missing: tesmo\.dll, which keyedfwd\.dll forwards to: not in the program's folder"],
         [r"^\S+: ok"]),
    # The summary counts a module that cannot be read, given or not, as the
    # "cannot read" line says it.
    Case("a module not given cannot be read", TO_TESMO + [("app/tesmo.dll", "tesmo.dll")],
         ["--check", FWD_APP, "{dir}/app/tesmo.dll"], 2,
         [r"^\S+: cannot read \S+/app/keyedfwd\.dll: truncated: ",
          r"^tesmo-rebind: 2 files, 2 processes, 3 modules; failing: 1 process, 0 modules taking one of the four "
          r"elsewhere, 0 missing DLLs or imports, 1 unreadable$"], cut={"app/keyedfwd.dll": 300}),
    # The check's advice is the rewrite's own decision: a DLL the rewrite
    # refuses is said so, in the rewrite's words, never listed to rewrite.
    Case("a DLL beside with an Authenticode signature", HALF, ["--check", APP], 1,
         [r"^\S+: to rewrite: \S+/app/app\.exe \(",
          r"^\S+: cannot rewrite \S+/app/keyed\.dll as it is: refused: the image has an Authenticode signature, "
          r"which a rewrite voids; --strip-signature removes it$"],
         [r"to rewrite: .*keyed\.dll"], prepare=keyed_signed),
    # Names that differ only in case are one file on Windows: the same bytes
    # warn; different bytes fail, whichever of them the folder lists first.
    Case("two names of one DLL that differ in case, the same bytes", HALF + CLASH, ["--check", APP], 1,
         [r"^warning: \S+/app: KEYED\.DLL and keyed\.dll differ only in case, one file on Windows \(the same "
          r"bytes\); keep one$", r"^\S+: {5}keyed\.dll: NtReleaseKeyedEvent from ntdll\.dll$"]),
    Case("two names of one DLL that differ in case, one rebound", HALF + CLASH,
         ["--check", APP, "{dir}/app/plain.dll"], 1,
         [r"^\S+/app: KEYED\.DLL and keyed\.dll differ only in case, one file on Windows, and their bytes differ: "
          r"which one ships is not known \(the check read KEYED\.DLL\); keep one$",
          r"^\S+: {5}keyed\.dll: NtReleaseKeyedEvent from tesmo\.dll$",
          r"^tesmo-rebind: 2 files, 1 process, 5 modules; failing: 0 processes, 0 modules taking one of the four "
          r"elsewhere, 0 missing DLLs or imports, 0 unreadable, 1 finding about the folders$"],
         [r"^warning: .*differ only in case"],
         REBIND_PROGRAM + [["--in-place", "--no-backup", "{dir}/app/KEYED.DLL"]]),
    # tesmo.dll is looked for as the loader looks: beside the program, then
    # in each --system folder.
    Case("rebound, tesmo.dll in a --system folder", [f for f in HALF if f[1] != "tesmo.dll"] + SYSTEM
         + [("system/tesmo.dll", "tesmo.dll")], ["--check", "--system", "{dir}/system", APP], 0,
         [r"^\S+: {5}tesmo\.dll \(system: \S+/system/tesmo\.dll\)$", r"^\S+: ok: "], [r"missing"], REBIND_FOLDER),
    Case("two of the four forwarded to tesmo by ordinal", TO_TESMO + [("app/tesmo.dll", "tesmo.dll")],
         ["--check", FWD_APP], 0,
         [r"^\S+: {3}fwd_app\.exe: NtReleaseKeyedEvent, NtWaitForKeyedEvent from tesmo\.dll through keyedfwd\.dll$",
          r"^\S+: ok: "], [r"missing"], prepare=forwarded_to_tesmo_by_ordinal),
    # The loader searches the folders in the order given: the first that
    # holds a DLL supplies it, whatever the later ones hold, and a later one
    # supplies what the first lacks.
    Case("two system folders that both hold kernel32.dll",
         [("app/system_app.exe", "system_app.exe"), ("system/kernel32.dll", "system/kernel32.dll"),
          ("later/kernel32.dll", "tesmo.dll"), ("later/ntdll.dll", "system/ntdll.dll")],
         ["--check", "--system", "{dir}/system", "--system", "{dir}/later", "{dir}/app/system_app.exe"], 1,
         [r"^\S+: {5}KERNEL32\.dll \(system: \S+/system/kernel32\.dll\)$",
          r"^\S+: {7}ntdll\.dll \[forwarded to\] \(system: \S+/later/ntdll\.dll\)$",
          r"^\S+: missing: QueryUnbiasedInterruptTime from KERNEL32\.dll, imported by system_app\.exe: KERNEL32\.dll "
          r"does not export it$",
          r"^\S+: missing: GetThreadGroupAffinity from KERNEL32\.dll, imported by system_app\.exe: KERNEL32\.dll "
          r"forwards it to RtlGetThreadGroupAffinity in ntdll\.dll, which does not export it$"],
         [r"later/kernel32", r"missing: ExitProcess", r"ntdll\.dll.*MISSING"]),
    # What a DLL beside delay-loads comes in as the program's own delay-loads do.
    Case("a DLL beside the program that delay-loads", [("app/delay_app.exe", "delay_app.exe"),
                                                       ("app/delay_user.dll", "delay_user.dll")] + SYSTEM,
         ["--check", "--system", "{dir}/system", "{dir}/app/delay_app.exe"], 0,
         [r"^\S+: the process of this program, 3 modules:$",
          r"^\S+: {5}delay_user\.dll$",
          r"^\S+: {7}lazy\.dll \[delay-loaded\] \(MISSING\)$",
          r"^\S+: warning: missing at its first call \(delay-loaded\): lazy\.dll, imported by delay_user\.dll"],
         [r"^\S+: missing"]),
]


def lay_out(context, case_dir, files):
    for target, fixture in files:
        path = os.path.join(case_dir, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(os.path.join(context.fixtures, fixture), path)


def check_text(text, expect, absent):
    problems = []
    for pattern in expect:
        if not re.search(pattern, text, re.M):
            problems.append(f"no line matching /{pattern}/")
    for pattern in absent:
        if re.search(pattern, text, re.M):
            problems.append(f"a line matching /{pattern}/")
    return problems


def run_case(context, case):
    case_dir = case_folder(context, case.name)
    lay_out(context, case_dir, case.files)
    for target, size in case.cut.items():
        os.truncate(os.path.join(case_dir, target), size)
    if case.prepare:
        case.prepare(context, case_dir)
    problems = []
    for index, arguments in enumerate(case.before):
        status, text = run([context.tool] + [a.replace("{dir}", case_dir) for a in arguments],
                           os.path.join(case_dir, f"before{index}.log"))
        if status != 0:
            problems.append(f"preparing: exit {status}:\n{text}")
    status, text = run([context.tool] + [a.replace("{dir}", case_dir) for a in case.arguments],
                       os.path.join(case_dir, "check.log"))
    if status != case.status:
        problems.append(f"exit {status}, not {case.status}")
    problems += check_text(text, case.expect, case.absent)
    return report(case.name, problems, text)


def in_place_folder(context):
    """--in-place DIR rewrites the images that take one of the four from
    ntdll and leaves the rest, and a second run finds nothing to do."""
    case_dir = case_folder(context, "in_place_folder")
    lay_out(context, case_dir, HALF)
    folder = os.path.join(case_dir, "app")
    before = {name: read(os.path.join(folder, name)) for name in os.listdir(folder)}
    status, text = run([context.tool, "--in-place", folder], os.path.join(case_dir, "first.log"))
    problems = []
    if status != 0:
        problems.append(f"exit {status}")
    changed = sorted(name for name, data in before.items() if read(os.path.join(folder, name)) != data)
    if changed != ["app.exe", "keyed.dll"]:
        problems.append(f"rewritten: {changed}, not app.exe and keyed.dll")
    backups = sorted(name for name in os.listdir(folder) if name.endswith(".orig"))
    if backups != ["app.exe.orig", "keyed.dll.orig"]:
        problems.append(f"backups: {backups}")
    if any(read(os.path.join(folder, name + ".orig")) != before[name] for name in changed if name + ".orig" in backups):
        problems.append("a backup is not the original")
    rebound = {name: read(os.path.join(folder, name)) for name in os.listdir(folder)}
    status, again = run([context.tool, "--in-place", folder], os.path.join(case_dir, "second.log"))
    if status != 0 or again.count(": nothing to do:") != 4 or "orig" in again:
        problems.append(f"a second run: exit {status}, not nothing to do for the four images alone:\n{again}")
    if {name: read(os.path.join(folder, name)) for name in os.listdir(folder)} != rebound:
        problems.append("a second run changed a file")
    status, checked = run([context.tool, "--check", folder], os.path.join(case_dir, "check.log"))
    if (status != 0 or re.search(r"\.orig: NtCreateKeyedEvent", checked)
            or not re.search(r"^warning: \S+/app/app\.exe\.orig: a backup", checked, re.M)):
        problems.append(f"--check of the folder: exit {status}, or it took in a backup, or did not warn of it:\n{checked}")
    return report("--in-place on a folder", problems, text)


def folders(context):
    """A folder stands for its 32-bit PE images, known by content, in name
    order (a 64-bit one beside them left out); its subfolders only with
    --recursive."""
    case_dir = case_folder(context, "folders")
    lay_out(context, case_dir, HALF + [("app/noext", "plain.dll"), ("app/sub/fwd_app.exe", "fwd_app.exe"),
                                       ("app/sub/keyedfwd.dll", "fwd_tesmo/keyedfwd.dll"),
                                       ("app/sub/tesmo.dll", "tesmo.dll"), ("app/keyed64.dll", "keyed64.dll")])
    folder = os.path.join(case_dir, "app")
    with open(os.path.join(folder, "notes.dll"), "w") as f:
        f.write("not an image\n")
    problems = []
    # --verbose: each file's own lines name it, in the order checked.
    status, text = run([context.tool, "--check", "--verbose", folder], os.path.join(case_dir, "flat.log"))
    order = []
    for line in text.splitlines():
        match = re.match(r"(\S+): NtCreateKeyedEvent: ", line)
        if match:
            order.append(os.path.relpath(match.group(1), folder))
    if status != 1 or order != ["app.exe", "keyed.dll", "noext", "plain.dll", "tesmo.dll"]:
        problems.append(f"--check DIR: exit {status}, files {order}")
    if "notes.dll" in text or "fwd_app" in text or "keyed64" in text:
        problems.append("--check DIR took in a file that is not an image, a 64-bit image, or a subfolder")
    status, text = run([context.tool, "--check", "--recursive", folder], os.path.join(case_dir, "recursive.log"))
    if not re.search(r"^\S+/sub/fwd_app\.exe: ok: ", text, re.M) or "notes.dll" in text:
        problems.append(f"--check --recursive DIR: exit {status}, the subfolder's program not checked in its folder")
    # A link back up the tree is a folder already listed: each image once,
    # not once per turn of the loop.
    os.symlink("..", os.path.join(folder, "sub", "up"))
    status, text = run([context.tool, "--check", "--verbose", "--recursive", folder],
                       os.path.join(case_dir, "loop.log"))
    listed = re.findall(r"^(\S+): NtCreateKeyedEvent: ", text, re.M)
    if status != 1 or len(listed) != 8 or len(set(listed)) != 8:
        problems.append(f"--check --recursive DIR with a link to its parent: exit {status}, {len(listed)} files "
                        f"listed, not the 8 images once each")
    os.remove(os.path.join(folder, "sub", "up"))
    status, text = run([context.tool, "--check", folder + "/missing"], os.path.join(case_dir, "missing.log"))
    if status != 2:
        problems.append(f"--check of a path that is not there: exit {status}")
    return report("folders", problems, text)


def empty_folders(context):
    """A folder given that holds no 32-bit PE image (backups, 64-bit images
    and other files do not count; a subfolder's images only with --recursive)
    is said so and fails every command, the other files handled all the same:
    a script that names the wrong folder must not pass."""
    case_dir = os.path.join(context.work, "empty_folders")
    lay_out(context, case_dir, [("backups/plain.dll.orig", "plain.dll"), ("nested/sub/plain.dll", "plain.dll"),
                                ("good/plain.dll", "plain.dll"), ("wide/keyed64.dll", "keyed64.dll")])
    os.makedirs(os.path.join(case_dir, "empty"))
    os.makedirs(os.path.join(case_dir, "text"))
    with open(os.path.join(case_dir, "text", "notes.dll"), "w") as f:
        f.write("not an image\n")
    good = os.path.join(case_dir, "good", "plain.dll")
    rows = [  # arguments (folders relative to the case), exit status, whether it is told no image is there
        (["--check", "empty"], 2, True),
        (["--check", "backups"], 2, True),
        (["--check", "text"], 2, True),
        (["--check", "nested"], 2, True),
        (["--check", "--recursive", "nested"], 0, False),
        (["--check", "empty", good], 2, True),
        (["--check", "--json", "empty", good], 2, True),
        (["--in-place", "empty"], 2, True),
        (["--in-place", "--recursive", "nested"], 0, False),
        (["--restore", "text"], 2, True),
        (["--check", "wide"], 2, True),
        (["--in-place", "wide"], 2, True),
    ]
    problems = []
    for index, (arguments, expected, told) in enumerate(rows):
        command = [a if a.startswith("-") or os.path.isabs(a) else os.path.join(case_dir, a) for a in arguments]
        status, text = run([context.tool] + command, os.path.join(case_dir, f"run{index}.log"))
        folder = next(a for a in command if not a.startswith("-"))
        said = re.search(rf"^{re.escape(folder)}: no 32-bit PE image in it$", text, re.M) is not None
        handled = good not in command or re.search(rf"^{re.escape(good)}: |\"{re.escape(good)}\"", text,
                                                   re.M) is not None
        if status != expected or said != told or not handled:
            problems.append(f"{' '.join(arguments)}: exit {status}, not {expected}; told of no image: {said}; "
                            f"the other file handled: {handled}:\n{text}")
        if "--json" in arguments and status == expected:
            document = json.loads(text[text.index("{"):])
            if document.get("status") != 2:
                problems.append(f"--json: the document's status is {document.get('status')}, not the exit status")
            if document.get("errors") != [f"{folder}: no 32-bit PE image in it"]:
                problems.append(f"--json: the document's errors are {document.get('errors')}, not the folder's")
    return report("folders that hold no image", problems)


def json_document(context):
    """--json: one document with the files, each process's modules, what
    they take from where, what is missing, and the summary."""
    case_dir = case_folder(context, "json")
    lay_out(context, case_dir, HALF + SYSTEM + [("app/system_app.exe", "system_app.exe")])
    folder = os.path.join(case_dir, "app")
    status, text = run([context.tool, "--check", "--json", "--system", os.path.join(case_dir, "system"),
                        os.path.join(folder, "app.exe"), os.path.join(folder, "system_app.exe")],
                       os.path.join(case_dir, "json.log"))
    problems = []
    try:
        document = json.loads(text)
    except ValueError as error:
        return report("--json", [f"not one JSON document: {error}"], text)
    if status != 1 or document.get("status") != 1:
        problems.append(f"exit {status}, status {document.get('status')}")
    processes = {os.path.basename(p["root"]): p for p in document.get("processes", [])}
    app, system = processes.get("app.exe"), processes.get("system_app.exe")
    if not app or not system:
        return report("--json", problems + [f"processes: {sorted(processes)}"], text)
    keyed = [m for m in app["modules"] if m["name"] == "keyed.dll"]
    if (not keyed or keyed[0]["found"] != "beside" or app["modules"][keyed[0]["parent"]]["name"] != "app.exe"
            or [(k["function"], k["from"], k["fromTesmo"]) for k in keyed[0]["keyed"]]
            != [("NtReleaseKeyedEvent", "ntdll.dll", False)]):
        problems.append(f"keyed.dll in app.exe's process: {keyed}")
    missing = sorted((m["dll"], m["function"]) for m in system["missing"])
    expected = sorted([("KERNEL32.dll", "GetThreadGroupAffinity"), ("KERNEL32.dll", "QueryUnbiasedInterruptTime"),
                       ("KERNEL32.dll", "ordinal 900"), ("absent.dll", None),
                       ("ntdll.dll", "RtlDllShutdownInProgress")])
    if missing != expected:
        problems.append(f"system_app.exe's missing imports: {missing}")
    summary = document.get("summary", {})
    if summary.get("processes") != 2 or summary.get("files") != 2 or summary.get("failingProcesses") != 2:
        problems.append(f"summary: {summary}")
    if [f["path"] for f in document.get("files", [])] != [os.path.join(folder, "app.exe"),
                                                          os.path.join(folder, "system_app.exe")]:
        problems.append("the files are not the two given")
    return report("--json", problems, text)


def json_bytes(context):
    """--json stays valid UTF-8 whatever bytes a name holds, parsed by a
    strict JSON reader: a name in UTF-8 comes back as it is, in UTF-8; a
    byte that is no part of UTF-8 as the lone surrogate of its value, as
    Python's surrogateescape reads it (os.fsdecode); DEL, a quote and a
    backslash escaped."""
    case_dir = os.path.join(context.work, "json_bytes")
    lay_out(context, case_dir, [("app/plain.dll", "plain.dll"), ("app/other.dll", "plain.dll")])
    folder = os.fsencode(os.path.join(case_dir, "app"))
    os.rename(os.path.join(folder, b"plain.dll"), os.path.join(folder, b"caf\xe9\x7f.dll"))
    os.rename(os.path.join(folder, b"other.dll"), os.path.join(folder, "prögram.dll".encode()))
    # What is not UTF-8 though it looks like it, each byte escaped: an
    # overlong form, a surrogate, past U+10FFFF, a sequence cut short, a
    # lone continuation byte; and the longest forms that are UTF-8.
    names = [b"caf\xe9\x7f.dll", "prögram.dll".encode(), b"ov\xc0\x80.dll", b"su\xed\xa0\x80.dll",
             b"big\xf4\x90\x80\x80.dll", b"cut\xe2\x82.dll", b"lone\x80.dll", b"max\xf4\x8f\xbf\xbf.dll",
             "smile\U0001F600.dll".encode(), b'quote"back\\slash.dll']
    for name in names[2:]:
        shutil.copy(os.path.join(context.fixtures, "plain.dll"), os.path.join(folder, name))
    log = os.path.join(case_dir, "json.log")
    status, _ = run([context.tool, "--check", "--json", folder], log)
    output = read(log)
    try:
        document = json.loads(output.decode("utf-8", "strict"), strict=True)
    except ValueError as error:
        return report("--json of names past ASCII", [f"exit {status}, not valid UTF-8 JSON: {error}"],
                      output.decode("latin-1"))
    paths = sorted(f["path"] for f in document.get("files", []))
    expected = sorted(os.path.join(case_dir, "app", name.decode("utf-8", "surrogateescape")) for name in names)
    problems = [] if status == 0 and paths == expected else [f"exit {status}, paths {paths}, not {expected}"]
    if "prögram.dll".encode() not in output or b"\\udce9" not in output or b"\\u007f" not in output:
        problems.append("prögram.dll not in UTF-8, or the byte 0xe9 not as \\udce9, or DEL not escaped")
    return report("--json of names past ASCII", problems, output.decode("utf-8", "replace"))


def json_every_run(context):
    """Every run with --json writes one document, whatever goes wrong: a
    wrong command line, a file that is not there. Its errors say it, and
    stderr says it too; its status is the exit status."""
    case_dir = case_folder(context, "json_every_run")
    lay_out(context, case_dir, [("app/plain.dll", "plain.dll")])
    plain = os.path.join(case_dir, "app", "plain.dll")
    missing = os.path.join(case_dir, "app", "mistyped.dll")
    rows = [  # arguments, an error of the document, a pattern stderr matches
        (["--check", "--json", "--system", plain, plain], f"--system {plain}: not a folder", r"not a folder"),
        (["--check", "--json", missing, plain], f"{missing}: ", re.escape(missing) + ": "),
        (["--json", plain], "--json goes with --check", r"^tesmo-rebind: --json goes with --check$"),
        (["--check", "--json", "--bogus", plain], "unknown option --bogus", r"unknown option --bogus"),
    ]
    problems = []
    for index, (arguments, error, said) in enumerate(rows):
        out, err = os.path.join(case_dir, f"out{index}.log"), os.path.join(case_dir, f"err{index}.log")
        with open(out, "wb") as o, open(err, "wb") as e:
            status = subprocess.call([context.tool] + arguments, stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        errors = read(err).decode()
        try:
            document = json.loads(read(out).decode())
        except ValueError as failure:
            problems.append(f"{' '.join(arguments)}: exit {status}, no JSON document ({failure})")
            continue
        if status != 2 or document.get("status") != 2:
            problems.append(f"{' '.join(arguments)}: exit {status}, status {document.get('status')}, not 2")
        if not any(e.startswith(error) for e in document.get("errors", [])):
            problems.append(f"{' '.join(arguments)}: errors {document.get('errors')}, none beginning {error!r}")
        if not re.search(said, errors, re.M):
            problems.append(f"{' '.join(arguments)}: stderr {errors!r} does not match /{said}/")
    return report("--json on every run", problems)


def deep_chain(context):
    """A crafted process: a chain of DLLs each importing the next, thousands
    deep, the last importing the first, and a DLL that imports itself. The
    check walks it whole, on a 1 MiB stack (Windows gives about as much),
    without a crash: each module once, at its depth."""
    case_dir = case_folder(context, "deep_chain")
    folder = os.path.join(case_dir, "chain")
    os.makedirs(folder)
    keyed = read(os.path.join(context.fixtures, "keyed.dll"))
    depth = 2000
    # Names as long as "ntdll.dll", the one import of keyed.dll.
    names = [f"c{i:04d}.dll" for i in range(depth)] + ["itself.dll"]
    targets = names[1:depth] + [names[0], "itself.dll"]
    for name, target in zip(names, targets):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(keyed.replace(b"ntdll.dll", target.encode()))

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    status, text = run([context.tool, "--check", os.path.join(folder, names[0]), os.path.join(folder, names[-1])],
                       os.path.join(case_dir, "check.log"), preexec_fn=small_stack)
    problems = []
    if status != 1 or "Sanitizer" in text:
        problems.append(f"exit {status}, not 1 without a sanitizer's report")
    tree = re.findall(r"^\S+: ( +)(c\d{4}\.dll|itself\.dll)\b", text, re.M)
    expected = [(" " * (2 + 2 * i), name) for i, name in enumerate(names[:depth])] + [("  ", "itself.dll")]
    if tree != expected:
        problems.append(f"{len(tree)} tree lines, not each module once at its depth ({len(expected)})")
    if not re.search(r"^tesmo-rebind: 2 files, 2 processes, 2001 modules;", text, re.M):
        problems.append("no summary of 2 processes and 2001 modules")
    return report("a chain of DLLs thousands deep, a cycle, a DLL importing itself", problems, text[-2000:])


def main():
    context = begin("--tool", "--fixtures", "--work")
    results = [run_case(context, case) for case in CASES]
    results += [in_place_folder(context), folders(context), empty_folders(context), json_document(context),
                json_bytes(context), json_every_run(context), deep_chain(context)]
    return finish(results)


if __name__ == "__main__":
    sys.exit(main())
