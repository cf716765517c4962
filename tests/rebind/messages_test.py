#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What tesmo-rebind tells its user, over a table of inputs made from real
built images (--fixtures): a file cut short is called truncated, with what
was expected where; sections carry the names the linker wrote; "nothing to
do" says why; the warning of a run-time look-up is exact, left out for a
DLL's own exports, and given by a rewrite as by --check. Each row's output,
when written, has a right checksum, and a bound image loses its forwarder
chains with its time stamps. Then --in-place on a read-only file.

messages_test.py --tool TESMO-REBIND --fixtures DIR --objdump OBJDUMP --work DIR
"""
import os
import re
import shutil
import stat
import sys

import pefile

from rebind_support import (CHECK, KEYED_FUNCTIONS, REWRITE, THUNK_SIZE, Case, begin, bound, case_folder,
                            checksum_problems, field, finish, import_problems, put32, read, rebound, report, run,
                            run_row, signed)


def cut_at(where):
    """The image cut at the offset where(pe) gives."""
    def cut(data):
        return data[:where(pefile.PE(data=bytes(data)))]
    return cut


def section_named(pe, name):
    """The section whose header holds name (a long one as "/N")."""
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)


def long_name_in_headers(data):
    """The raw data of the section named "/4" (.eh_frame, its name in the
    string table) moved into the headers."""
    pe = pefile.PE(data=bytes(data))
    put32(data, field(section_named(pe, b"/4"), "PointerToRawData"), 0x200)
    return data


def long_name_without_strings(data):
    """As above, and the string table out of reach."""
    pe = pefile.PE(data=bytes(data))
    data = long_name_in_headers(data)
    put32(data, field(pe.FILE_HEADER, "PointerToSymbolTable"), 0x7FFFFFF0)
    return data


def all_by_ordinal(data):
    """Each of the four imported from ntdll.dll by an ordinal (290 to 293),
    in both tables; NtClose still by name."""
    pe = pefile.PE(data=bytes(data))
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        for index, imported in enumerate(entry.imports):
            if imported.name and imported.name.decode() in KEYED_FUNCTIONS:
                ordinal = 290 + KEYED_FUNCTIONS.index(imported.name.decode())
                for table in (entry.struct.OriginalFirstThunk, entry.struct.FirstThunk):
                    put32(data, pe.get_offset_from_rva(table) + THUNK_SIZE * index, pefile.IMAGE_ORDINAL_FLAG | ordinal)
    return data


def from_other_dll(data):
    """The import of ntdll.dll renamed other.dll."""
    pe = pefile.PE(data=bytes(data))
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        if entry.dll.lower() == b"ntdll.dll":
            offset = pe.get_offset_from_rva(entry.struct.Name)
            data[offset:offset + 9] = b"other.dll"
    return data


def bound_with_chains(data):
    """Bound as bound() binds it, each descriptor with a forwarder chain as
    well: the index of its first forwarded import."""
    data = bound(data)
    for entry in pefile.PE(data=bytes(data)).DIRECTORY_ENTRY_IMPORT:
        put32(data, field(entry.struct, "ForwarderChain"), 1)
    return data


def signature_cut_short(data):
    """Signed, and the file cut inside the certificate."""
    data = signed(data)
    return data[:len(data) - 100]


# Checks of a rewrite's result; each returns a list of problems.
def wait_from_tesmo(context, source, output):
    return import_problems(context.objdump, output, {"NtWaitForKeyedEvent": "tesmo.dll"})


def no_binding_left(context, source, output):
    pe = pefile.PE(output)
    problems = import_problems(context.objdump, output, {name: "tesmo.dll" for name in KEYED_FUNCTIONS})
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        if entry.struct.TimeDateStamp or entry.struct.ForwarderChain:
            problems.append(f"{entry.dll.decode()}: time stamp {entry.struct.TimeDateStamp:#x}, "
                            f"forwarder chain {entry.struct.ForwarderChain:#x}, not both 0")
    return problems


TRUNCATED = r"truncated: the file has \d+ bytes, too few for "
LOOKUP = r"warning: holds the name NtWaitForKeyedEvent as a string in \.rdata "

CASES = [
    Case("two bytes, MZ", "probe.exe", lambda d: d[:2], CHECK, 2,
         TRUNCATED + r"the MS-DOS header \(64 bytes at offset 0x0\)"),
    Case("cut before the PE signature", "probe.exe", lambda d: d[:0x70], CHECK, 2,
         TRUNCATED + r"the PE signature \(4 bytes at offset 0x"),
    Case("cut in the section table", "probe.exe", cut_at(lambda pe: pe.sections[1].get_file_offset()), REWRITE, 2,
         TRUNCATED + r"the section table \("),
    Case("cut in the headers' padding", "probe.exe", cut_at(lambda pe: pe.OPTIONAL_HEADER.SizeOfHeaders - 16), CHECK,
         2, TRUNCATED + r"the headers \(\d+ bytes at offset 0x0\)"),
    Case("cut in a section's data", "probe.exe", cut_at(lambda pe: pe.sections[-1].PointerToRawData + 16), REWRITE,
         2, TRUNCATED + r"the data of section \.\w+ \(\d+ bytes at offset 0x"),
    Case("cut in the COFF string table", "probe_debug.exe", lambda d: d[:-100], REWRITE, 2,
         TRUNCATED + r"the COFF string table \("),
    Case("cut in the signature", "probe.exe", signature_cut_short, ["--strip-signature"] + REWRITE, 2,
         TRUNCATED + r"the signature \("),
    Case("a long section name", "probe_debug.exe", long_name_in_headers, CHECK, 2,
         r"corrupt: the data of section \.eh_frame overlaps the headers", never=r"section /"),
    Case("a long section name, no string table", "probe_debug.exe", long_name_without_strings, CHECK, 2,
         r"corrupt: the data of section /4 overlaps the headers"),
    Case("one of the four from tesmo.dll already", "lookup_imported.exe", rebound, REWRITE, 0,
         r"nothing to do: imports NtWaitForKeyedEvent from tesmo\.dll already", never=r"the four"),
    Case("the four only by ordinal", "probe.exe", all_by_ordinal, REWRITE, 0,
         r"nothing to do: its only imports that may be the four are by ordinal from ntdll\.dll \((29\d, ){3}29\d\)",
         never=r"imports none"),
    Case("the four from another DLL", "probe.exe", from_other_dll, REWRITE, 0,
         r"nothing to do: takes the four from other\.dll, not from ntdll\.dll", never=r"imports none"),
    Case("imports none of the four, looked up", "lookup.exe", None, REWRITE, 0,
         r"nothing to do: imports none of the four\n.*: " + LOOKUP + r"without importing it"),
    Case("a look-up of an imported name, checked", "lookup_imported.exe", None, CHECK, 1,
         LOOKUP + r"besides importing it: perhaps a look-up at run time", never=r"without importing"),
    Case("a look-up of an imported name", "lookup_imported.exe", None, REWRITE, 0,
         LOOKUP + r"besides importing it(.|\n)*rebound: 1 import now from tesmo\.dll", never=r"without importing",
         check=wait_from_tesmo),
    Case("a DLL's own export of one of the four, checked", "own_export.dll", None, ["--check", "--verbose", "{in}"], 0,
         r"NtWaitForKeyedEvent: not imported", never=r"warning"),
    Case("a DLL's own export of one of the four", "own_export.dll", None, REWRITE, 0,
         r"nothing to do: imports none of the four", never=r"warning"),
    Case("bound imports with forwarder chains", "probe.exe", bound_with_chains, REWRITE, 0, r"the binding dropped",
         check=no_binding_left),
    Case("exports forwarded to ntdll", "forwarder.dll", None, REWRITE, 0, r"rebound: 2 export forwarders now to tesmo"),
]


def own_checks(context, case, case_dir, data, source, output, text):
    """Beyond every row: any output the tool wrote, but for the copy made when
    there is nothing to do, has a right checksum."""
    if os.path.exists(output) and read(output) != data:
        return checksum_problems(output)
    return []


def read_only(context):
    """--in-place on a read-only file refuses, saying how to proceed, and
    writes nothing; the tests run as root, who may write such a file, so
    only its mode can tell. -o reads it as any other; made writable, it is
    rewritten in place and keeps its mode. One with nothing to do is left
    alone, as any other."""
    problems = []
    work, logs = case_folder(context, "read_only"), case_folder(context, "read_only_logs")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    original = read(program)
    for mode in (0o444, 0o555):
        os.chmod(program, mode)
        for options in ([], ["--no-backup"]):
            status, text = run([context.tool, "--in-place"] + options + [program],
                               os.path.join(logs, f"{mode:o}{''.join(options)}.log"))
            if (status != 2 or not re.search(r"refused: the file is read-only; make it writable first", text)
                    or read(program) != original or stat.S_IMODE(os.stat(program).st_mode) != mode
                    or os.listdir(work) != ["probe.exe"]):
                problems.append(f"--in-place {' '.join(options)} on mode {mode:o}: exit {status}, not 2 with "
                                f"nothing written:\n{text}")
    status, text = run([context.tool, program, "-o", program + ".new"], os.path.join(logs, "copy.log"))
    if status != 0 or checksum_problems(program + ".new"):
        problems.append(f"-o from a read-only file: exit {status}:\n{text}")
    os.chmod(program, 0o755)
    status, text = run([context.tool, "--in-place", program], os.path.join(logs, "writable.log"))
    if (status != 0 or read(program + ".orig") != original or read(program) != read(program + ".new")
            or stat.S_IMODE(os.stat(program).st_mode) != 0o755):
        problems.append(f"--in-place once writable: exit {status}, not 0 with the file rewritten:\n{text}")
    os.chmod(program, 0o555)
    status, text = run([context.tool, "--in-place", "--no-backup", program], os.path.join(logs, "rebound.log"))
    if status != 0 or "nothing to do" not in text:
        problems.append(f"--in-place on a read-only file with nothing to do: exit {status}, not 0:\n{text}")
    return report("read-only", problems)


def main():
    context = begin("--tool", "--fixtures", "--objdump", "--work")
    return finish([run_row(context, case, own_checks) for case in CASES] + [read_only(context)])


if __name__ == "__main__":
    sys.exit(main())
