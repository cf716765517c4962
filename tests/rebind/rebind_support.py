# SPDX-License-Identifier: MIT
"""What the rebind tests share: running a command with its output in a file,
a folder for each case and its verdict, an image rebound by the tool,
reading an image's imports the two ways its users do, with pefile and with
binutils' objdump -p, and checking an output's checksum."""
import argparse
import os
import re
import shutil
import subprocess

import pefile

KEYED_FUNCTIONS = ("NtCreateKeyedEvent", "NtOpenKeyedEvent", "NtReleaseKeyedEvent", "NtWaitForKeyedEvent")


def run(command, log_path, **options):
    """Runs command with its output in log_path (never a pipe: Wine's helpers
    inherit it); returns (exit status, output). options go to subprocess
    (cwd, env, preexec_fn)."""
    with open(log_path, "wb") as log:
        status = subprocess.call(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **options)
    with open(log_path, "rb") as log:
        return status, log.read().decode("utf-8", "replace")


def test_context(*options):
    """What a test script works with: its command line's options (each
    required) as attributes, its --work folder made afresh."""
    parser = argparse.ArgumentParser()
    for option in options:
        parser.add_argument(option, required=True)
    context = parser.parse_args()
    shutil.rmtree(context.work, ignore_errors=True)
    os.makedirs(context.work)
    return context


def verdict(results):
    """Prints how many cases passed; the script's exit status."""
    failed = results.count(False)
    print(f"{len(results) - failed} of {len(results)} cases passed")
    return 1 if failed else 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def case_folder(work, name):
    """A fresh folder in work for the case called name."""
    folder = os.path.join(work, re.sub(r"[^a-z0-9]+", "_", name.lower()))
    os.makedirs(folder)
    return folder


def case_input(context, case):
    """The folder of a case of an image table (case.name, case.fixture,
    case.mutate) and its input, the fixture as case.mutate changes it:
    (folder, the input's bytes, input.bin, output.bin) in it."""
    folder = case_folder(context.work, case.name)
    data = bytearray(read(os.path.join(context.fixtures, case.fixture)))
    if case.mutate:
        data = case.mutate(data)
    source, output = os.path.join(folder, "input.bin"), os.path.join(folder, "output.bin")
    with open(source, "wb") as f:
        f.write(data)
    return folder, data, source, output


def report(name, problems, text=""):
    """Prints the verdict on a case, with its problems and the tool's output
    (text) when it failed; returns whether it passed."""
    if problems:
        print(f"FAIL {name}:\n  " + "\n  ".join(problems) + (f"\n  output:\n{text}" if text else ""))
    else:
        print(f"ok   {name}")
    return not problems


def rebound_by(tool, folder, data):
    """data as the tool rebinds it, through files in folder."""
    source, output = os.path.join(folder, "to_rebind.bin"), os.path.join(folder, "rebound.bin")
    with open(source, "wb") as f:
        f.write(data)
    run([tool, source, "-o", output], output + ".log")
    return bytearray(read(output))


def pefile_imports(path):
    """{function name: [(dll lower-case, hint)]} of the import directory, read by pefile."""
    pe = pefile.PE(path)
    found = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        for imported in entry.imports:
            if imported.name is not None:
                found.setdefault(imported.name.decode(), []).append((entry.dll.decode().lower(), imported.hint))
    return found


def objdump_imports(objdump, path):
    """{function name: [dll lower-case]} as objdump -p lists them."""
    output = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    found = {}
    dll = None
    for line in output.splitlines():
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            dll = match.group(1).lower()
            continue
        match = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if match and dll is not None:
            found.setdefault(match.group(1), []).append(dll)
        if line and not line[0].isspace():
            dll = None  # the next part of the listing
    return found


def import_problems(objdump, path, expected):
    """What is wrong with path's imports, both readings: expected maps a
    function name to the one DLL it must come from. [] when all is right."""
    problems = []
    by_pefile = pefile_imports(path)
    by_objdump = objdump_imports(objdump, path)
    for name, dll in expected.items():
        got = [d for d, _ in by_pefile.get(name, [])]
        if got != [dll]:
            problems.append(f"pefile: {name} from {got}, not [{dll}]")
        if by_objdump.get(name) != [dll]:
            problems.append(f"objdump -p: {name} from {by_objdump.get(name)}, not [{dll}]")
    return problems


def checksum_problems(path):
    """[] when the image's checksum field holds the checksum of its bytes, as
    pefile computes it."""
    pe = pefile.PE(path)
    computed = pe.generate_checksum()
    if pe.OPTIONAL_HEADER.CheckSum != computed:
        return [f"the checksum is {pe.OPTIONAL_HEADER.CheckSum:#x}, not {computed:#x}"]
    return []
