#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind.exe under Wine on the names a Windows user has, and on the
habits of cmd: a folder holding prögram.exe (which takes the four from
ntdll) is checked, rewritten in place and restored, given as a folder and
as a wildcard; a rebound program under Jürgen\\dist finds its tesmo.dll; a
wildcard matches zwölf.exe in either case; --json carries the names; a DLL
an image names in the ANSI code page is found as the loader finds it, in
either case; every name comes back as it is, the output a file's UTF-8. And: /? is the help, a
wildcard that matches nothing says so, and a file to rewrite whose name has
a space is named in quotes.

windows_names_test.py --tool EXE --tesmo DLL --program EXE --meet EXE --meet-dll DLL
                      --wine-run SCRIPT --build-tree DIR --work DIR
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

from rebind_support import KEYED_FUNCTIONS, begin, finish, pefile_imports, read, report


def main():
    context = begin("--tool", "--tesmo", "--program", "--meet", "--meet-dll", "--wine-run", "--build-tree", "--work")
    work = os.path.abspath(context.work)
    tool = os.path.join(work, "tesmo-rebind.exe")
    shutil.copy(context.tool, tool)
    program = read(context.program)
    # The arguments reach Wine as UTF-8, whatever the machine's locale.
    environment = dict(os.environ, LANG="C.UTF-8")
    environment.pop("LC_ALL", None)
    results = []
    logs = []

    def wine(*arguments):
        """(exit status, output as text, problems): the output must be UTF-8."""
        log = os.path.join(work, f"{len(logs):02d}.log")
        logs.append(log)
        with open(log, "wb") as f:
            status = subprocess.call([os.path.abspath(context.wine_run), os.path.abspath(context.build_tree), tool]
                                     + list(arguments), stdout=f, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=work, env=environment)
        raw = read(log)
        try:
            return status, raw.decode("utf-8").replace("\r\n", "\n"), []
        except UnicodeDecodeError as error:
            return status, raw.decode("utf-8", "replace"), [f"the output is not UTF-8: {error}"]

    def place(folder, name, data=program):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
        with open(os.path.join(work, folder, name), "wb") as f:
            f.write(data)

    def from_tesmo(folder, name):
        imports = pefile_imports(os.path.join(work, folder, name))
        return all([dll for dll, _ in imports.get(f, [])] == ["tesmo.dll"] for f in KEYED_FUNCTIONS)

    def expect(name, status, text, problems, wanted_status, patterns, never=()):
        problems = list(problems)
        if status != wanted_status:
            problems.append(f"exit {status}, not {wanted_status}")
        problems += [f"no line matching /{p}/" for p in patterns if not re.search(p, text, re.M)]
        problems += [f"a line matching /{p}/" for p in never if re.search(p, text, re.M)]
        return problems

    place("u", "prögram.exe")
    place("u", "zwölf.exe")
    shutil.copy(context.tesmo, os.path.join(work, "u", "tesmo.dll"))

    status, text, problems = wine("--check", "u")
    problems = expect("", status, text, problems, 1,
                      [r"^u\\prögram\.exe: NtCreateKeyedEvent: ntdll\.dll", r"^u\\prögram\.exe:   prögram\.exe: ",
                       r"^u\\prögram\.exe: to rewrite: u\\prögram\.exe ", r"^u\\zwölf\.exe: to rewrite: u\\zwölf\.exe "])
    results.append(report("--check of a folder holding prögram.exe and zwölf.exe flags both by name", problems, text))

    # The same on a console (a terminal, which Wine makes one): written as
    # wide characters, the console shows each name as it is.
    typescript = os.path.join(work, "console.log")
    command = " ".join(shlex.quote(a) for a in [os.path.abspath(context.wine_run), os.path.abspath(context.build_tree),
                                                tool, "--check", "u"])
    status = subprocess.call(["script", "-qec", command, typescript], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work, env=environment)
    shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", read(typescript).decode("utf-8", "replace"))
    problems = expect("", status, shown, [], 1, [r"^u\\prögram\.exe: to rewrite: u\\prögram\.exe "])
    results.append(report("on a console, the names come out as they are", problems, shown))

    status, text, problems = wine("--check", "--json", "u")
    try:
        paths = [f.get("path") for f in json.loads(text).get("files", [])]
        if "u\\prögram.exe" not in paths:
            problems.append(f"u\\prögram.exe is not among the files: {paths}")
    except ValueError as error:
        problems.append(f"not one JSON document: {error}")
    problems = expect("", status, text, problems, 1, [])
    results.append(report("--check --json of it names prögram.exe, in a document that is UTF-8", problems, text))

    status, text, problems = wine("--check", "u\\ZWÖ*.EXE")
    problems = expect("", status, text, problems, 1, [r"^u\\zwölf\.exe: to rewrite: u\\zwölf\.exe "],
                      [r"prögram", r"No such file"])
    results.append(report("the wildcard u\\ZWÖ*.EXE matches zwölf.exe alone, case ignored beyond ASCII too",
                          problems, text))

    status, text, problems = wine("--in-place", "u")
    problems = expect("", status, text, problems, 0,
                      [r"^u\\prögram\.exe: rebound: ", r"^u\\prögram\.exe: the original kept as u\\prögram\.exe\.orig",
                       r"^u\\zwölf\.exe: rebound: "], [r"(prögram|zwölf)\.exe: nothing to do"])
    if not (from_tesmo("u", "prögram.exe") and from_tesmo("u", "zwölf.exe")):
        problems.append("the programs do not take the four from tesmo.dll")
    if not os.path.exists(os.path.join(work, "u", "prögram.exe.orig")) or \
            read(os.path.join(work, "u", "prögram.exe.orig")) != program:
        problems.append("no prögram.exe.orig holding the original")
    results.append(report("--in-place on the folder rebinds prögram.exe and zwölf.exe, keeping their originals",
                          problems, text))

    # A program rebound where every name is ASCII, with tesmo.dll beside
    # it, under a folder whose name is not.
    place("plain", "keyed.exe")
    wine("plain\\keyed.exe", "-o", "plain\\rebound.exe")
    place(os.path.join("Jürgen", "dist"), "app.exe", read(os.path.join(work, "plain", "rebound.exe")))
    shutil.copy(context.tesmo, os.path.join(work, "Jürgen", "dist", "tesmo.dll"))
    status, text, problems = wine("--check", "Jürgen\\dist\\app.exe")
    problems = expect("", status, text, problems, 0, [r"^Jürgen\\dist\\app\.exe: ok: "], [r"MISSING|missing"])
    results.append(report("--check of a rebound program under Jürgen\\dist finds tesmo.dll beside it", problems, text))

    status, text, problems = wine("--restore", "u\\zw*.exe", "u\\prögram.exe")
    problems = expect("", status, text, problems, 0,
                      [r"^u\\zwölf\.exe: restored from u\\zwölf\.exe\.orig", r"^u\\prögram\.exe: restored from "])
    for name in ("prögram.exe", "zwölf.exe"):
        path = os.path.join(work, "u", name)
        if read(path) != program or os.path.exists(path + ".orig"):
            problems.append(f"{name} is not the original again, or its backup is still there")
    results.append(report("--restore through a wildcard and by name puts both back", problems, text))

    # The program imports its DLL as m\xe9et.dll, the bytes of "méet.dll" in
    # Windows-1252 (Wine's ANSI code page here); the file is MÉET.DLL. Both
    # rebound, with tesmo.dll beside them, the program runs: the loader
    # finds the DLL so too.
    meet = read(context.meet)
    place("ansi", "app.exe", meet.replace(b"meet.dll\0", b"m\xe9et.dll\0"))
    place("ansi", "MÉET.DLL", read(context.meet_dll))
    status, text, problems = wine("--check", "ansi\\app.exe")
    problems = expect("", status, text, problems, 1,
                      [r"^ansi\\app\.exe:     méet\.dll: NtReleaseKeyedEvent from ntdll\.dll",
                       r"^ansi\\app\.exe: méet\.dll does not take these from tesmo\.dll",
                       r"^ansi\\app\.exe: to rewrite: ansi\\app\.exe ansi\\MÉET\.DLL "], [r"et\.dll \(the system's: not followed\)"])
    status, text, more = wine("--in-place", "--no-backup", "ansi")
    problems += more + ([] if status == 0 and text.count("rebound: ") == 2 else [f"--in-place: exit {status}"])
    shutil.copy(context.tesmo, os.path.join(work, "ansi", "tesmo.dll"))
    with open(os.path.join(work, "ansi", "run.log"), "wb") as log:
        ran = subprocess.call([os.path.abspath(context.wine_run), os.path.abspath(context.build_tree), "app.exe"],
                              stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              cwd=os.path.join(work, "ansi"), env=environment)
    if ran != 0 or "wait 0x00000000, release 0x00000000" not in read(os.path.join(work, "ansi", "run.log")).decode():
        problems.append(f"the program does not run, and meet (exit {ran}): the loader does not find its DLL so")
    results.append(report("m\\xe9et.dll in an image is found as MÉET.DLL, as the loader finds it", problems, text))

    # Beyond the Basic Multilingual Plane: a pair of UTF-16 surrogates each.
    place("データ🦀", "𝔭rog.exe")
    status, text, problems = wine("--check", "データ🦀")
    problems = expect("", status, text, problems, 1, [r"^データ🦀\\𝔭rog\.exe: to rewrite: データ🦀\\𝔭rog\.exe "])
    results.append(report("names beyond the BMP (データ🦀\\𝔭rog.exe) come through whole", problems, text))

    # cmd's habits.
    status, text, problems = wine("/?")
    problems = expect("", status, text, problems, 0, [r"^Usage: tesmo-rebind --check", r"/\?"])
    results.append(report("/? is the help", problems, text))

    status, text, problems = wine("--check", "u\\*.xyz")
    problems = expect("", status, text, problems, 2, [r"^tesmo-rebind: u\\\*\.xyz: no file matches it$"],
                      [r"No such file"])
    results.append(report("a wildcard that matches nothing says so, exit 2", problems, text))

    place("my programs", "keyed probe.exe")
    status, text, problems = wine("--check", "my programs")
    problems = expect("", status, text, problems, 1, [r'to rewrite: "my programs\\keyed probe\.exe" \('])
    # Pasted into cmd as it is (a batch file is what cmd reads as typed).
    hint = re.search(r": to rewrite: (.*) \(tesmo-rebind --in-place FILE\.\.\.", text)
    if hint:
        with open(os.path.join(work, "paste.bat"), "w", encoding="ascii", newline="\r\n") as f:
            f.write(f"@tesmo-rebind.exe --in-place --no-backup {hint.group(1)}\n")
        log = os.path.join(work, "paste.log")
        with open(log, "wb") as f:
            pasted = subprocess.call([os.path.abspath(context.wine_run), os.path.abspath(context.build_tree), "cmd",
                                      "/c", "paste.bat"], stdout=f, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=work, env=environment)
        if pasted != 0 or not from_tesmo("my programs", "keyed probe.exe"):
            problems.append(f"pasted into cmd: exit {pasted}, the file not rebound:\n{read(log).decode('utf-8', 'replace')}")
    results.append(report("a file to rewrite whose name has a space is named in quotes, as cmd takes it", problems,
                          text))

    # The command line split as the C runtime splits it: a quoted argument
    # that ends in a backslash keeps it (Wine writes it as "our programs\\").
    place("our programs", "keyed probe.exe")
    status, text, problems = wine("--check", "our programs\\")
    problems = expect("", status, text, problems, 1, [r'to rewrite: "our programs\\keyed probe\.exe" \('],
                      [r"no 32-bit PE image|No such file"])
    results.append(report("a quoted folder that ends in a backslash is that folder", problems, text))
    return finish(results)


if __name__ == "__main__":
    sys.exit(main())
