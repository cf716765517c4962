# SPDX-License-Identifier: MIT
"""What the rebind tests share: running a command with its output in a file,
reading an image's imports the two ways its users do, with pefile and with
binutils' objdump -p, and checking an output's checksum; a test's frame (its
options, its work folder, a line for each case and the count at the end); the
rows of the input tables and their runner; and the mutations that make the
tables' inputs from real built images."""
import argparse
import os
import re
import shutil
import struct
import subprocess
from dataclasses import dataclass
from typing import Callable, Optional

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


# ---- A test's frame ---------------------------------------------------------

BEGUN = []  # the run's context, for the mutations that run the tool


def begin(*options):
    """The run's context from the command line: each option required, and an
    attribute of the same name (--work: work); the work folder emptied."""
    parser = argparse.ArgumentParser()
    for option in options:
        parser.add_argument(option, required=True)
    context = parser.parse_args()
    shutil.rmtree(context.work, ignore_errors=True)
    os.makedirs(context.work)
    BEGUN[:] = [context]
    return context


def report(name, problems, text=None):
    """Prints the case's line, with its problems and the tool's output text
    when it failed; returns whether it passed."""
    if problems:
        output = "" if text is None else f"\n  output:\n{text}"
        print(f"FAIL {name}:\n  " + "\n  ".join(problems) + output)
    else:
        print(f"ok   {name}")
    return not problems


def finish(results):
    """Prints the count of the cases that passed; the exit status."""
    failed = results.count(False)
    print(f"{len(results) - failed} of {len(results)} cases passed")
    return 1 if failed else 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def case_folder(context, name):
    """A new folder in the work folder for the case name."""
    folder = os.path.join(context.work, re.sub(r"[^a-z0-9]+", "_", name.lower()))
    os.makedirs(folder)
    return folder


# ---- The input tables -------------------------------------------------------

@dataclass(frozen=True)
class Case:
    """A row of an input table: the tool run with arguments ({in} the input,
    {out} the output) on a fixture, mutated first when mutate is given."""
    name: str
    fixture: str
    mutate: Optional[Callable[[bytearray], bytearray]]
    arguments: list
    status: int  # the exit status expected
    says: str  # a regular expression the output matches
    check: Optional[Callable] = None  # of the output written: (context, input, output) -> problems
    never: Optional[str] = None  # a regular expression the output must not match


REWRITE = ["{in}", "-o", "{out}"]
CHECK = ["--check", "{in}"]


def arguments_of(case, source, output):
    return [a.replace("{in}", source).replace("{out}", output) for a in case.arguments]


def run_row(context, case, own_checks):
    """Runs a row on its input, written in a folder of its own (with a folder
    beside it at {in}.folder), and checks what holds for every row: the exit
    status, the patterns, each message naming the file, the input as it was,
    no output from a refusal, and the row's check of the output it must
    write; then own_checks(context, case, folder, data, input, output, text)
    gives the table's own problems. Returns whether the row passed."""
    folder = case_folder(context, case.name)
    data = bytearray(read(os.path.join(context.fixtures, case.fixture)))
    if case.mutate:
        data = case.mutate(data)
    source = os.path.join(folder, "input.bin")
    output = os.path.join(folder, "output.bin")
    with open(source, "wb") as f:
        f.write(data)
    os.makedirs(source + ".folder")
    command = [context.tool] + arguments_of(case, source, output)
    status, text = run(command, os.path.join(folder, "tool.log"))
    problems = []
    if status != case.status:
        problems.append(f"exit {status}, not {case.status}")
    if not re.search(case.says, text):
        problems.append(f"no message matching /{case.says}/")
    if case.never and re.search(case.never, text):
        problems.append(f"a message matching /{case.never}/")
    named = [a for a in command[1:] if a.startswith(source)]
    if named and not all(line.startswith(named[0] + ": ") for line in text.splitlines() if line):
        problems.append("a message does not name the file")
    if not os.path.exists(source) or read(source) != data:
        problems.append("the input changed")
    if case.status == 2 and os.path.exists(output):
        problems.append("a refused rewrite wrote its output")
    if case.check:
        if os.path.exists(output):
            problems += case.check(context, source, output)
        else:
            problems.append("no output written")
    problems += own_checks(context, case, folder, data, source, output, text)
    return report(case.name, problems, text)


# ---- Mutations: a real image's bytes made into an input --------------------

# The data directories the mutations rewrite, by their index.
IMPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
BOUND_IMPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT"]
SECTION_HEADER_SIZE = 40
THUNK_SIZE = 4  # an entry of an import name or address table
BOUND_DESCRIPTOR_SIZE = 8  # IMAGE_BOUND_IMPORT_DESCRIPTOR


def put32(data, offset, value):
    data[offset:offset + 4] = struct.pack("<I", value)


def put16(data, offset, value):
    data[offset:offset + 2] = struct.pack("<H", value)


def field(structure, name):
    """The file offset of a field of one of pefile's header structures."""
    return structure.get_field_absolute_offset(name)


def directory(pe, index):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[index]


def descriptor_offsets(pe):
    """Where each import descriptor's OriginalFirstThunk is."""
    return [field(entry.struct, "OriginalFirstThunk") for entry in pe.DIRECTORY_ENTRY_IMPORT]


def bound(data):
    """Bound the old way and the new: each descriptor's TimeDateStamp -1, the
    address tables filled with addresses, and a bound-import directory in the
    headers' slack after the section table."""
    pe = pefile.PE(data=bytes(data))
    table_end = pe.sections[-1].get_file_offset() + SECTION_HEADER_SIZE
    entries = pe.DIRECTORY_ENTRY_IMPORT
    names_at = BOUND_DESCRIPTOR_SIZE * (len(entries) + 1)
    blob = bytearray()
    names = bytearray()
    for entry in entries:
        blob += struct.pack("<IHH", 0x12345678, names_at + len(names), 0)
        names += entry.dll + b"\0"
        put32(data, field(entry.struct, "TimeDateStamp"), 0xFFFFFFFF)
        for index, imported in enumerate(entry.imports):
            put32(data, pe.get_offset_from_rva(entry.struct.FirstThunk) + THUNK_SIZE * index, 0x7C800000 + 16 * index)
    blob += bytes(BOUND_DESCRIPTOR_SIZE) + names
    data[table_end:table_end + len(blob)] = blob
    put32(data, field(directory(pe, BOUND_IMPORT_DIRECTORY), "VirtualAddress"), table_end)
    put32(data, field(directory(pe, BOUND_IMPORT_DIRECTORY), "Size"), len(blob))
    return data


def signed(data, size=600):
    """A certificate table (WIN_CERTIFICATE, PKCS#7 type) of size bytes and
    its header appended and named by the security directory; its contents
    are not checked."""
    pe = pefile.PE(data=bytes(data))
    data += bytes(-len(data) % 8)
    offset = len(data)
    body = bytes((7 * i) & 0xFF for i in range(size))
    data += struct.pack("<IHH", 8 + len(body), 0x0200, 0x0002) + body
    put32(data, field(directory(pe, SECURITY_DIRECTORY), "VirtualAddress"), offset)
    put32(data, field(directory(pe, SECURITY_DIRECTORY), "Size"), len(data) - offset)
    return data


def rebound(data):
    """Rebound once already, by the tool itself."""
    context = BEGUN[0]
    source, output = os.path.join(context.work, "to_rebind.bin"), os.path.join(context.work, "rebound.bin")
    with open(source, "wb") as f:
        f.write(data)
    run([context.tool, source, "-o", output], output + ".log")
    return bytearray(read(output))
