#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tesmo-rebind over the table of inputs it must handle, each made from a
real built image (--fixtures) by a small mutation: for each, the exit status,
the message, the input byte-identical afterwards, and for a rewrite what the
result holds. Then --in-place with its backup, and idempotence: the same
bytes from two runs, and nothing to do on a rebound image.

input_table_test.py --tool TESMO-REBIND --fixtures DIR --objdump OBJDUMP --work DIR --release VERSION
                    --strace STRACE
"""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
from dataclasses import dataclass

import pefile

from rebind_support import (BOUND_IMPORT_DIRECTORY, IMPORT_DIRECTORY, KEYED_FUNCTIONS, SECURITY_DIRECTORY, THUNK_SIZE,
                            Case, arguments_of, begin, bound, case_folder, checksum_problems, descriptor_offsets,
                            directory, field, finish, import_problems, put16, put32, read, rebound, report, run,
                            run_row, signed)

FOUR_FROM_TESMO = {name: "tesmo.dll" for name in KEYED_FUNCTIONS}
FOUR_FROM_TESMO["NtClose"] = "ntdll.dll"
TEMPORARY = ".tesmo-rebind-"  # in the name of each temporary file the tool makes
COFF_SYMBOL_SIZE = 18
AMD64_MACHINE = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
PE32_PLUS_MAGIC = pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS


def without_name_tables(data):
    """Every import descriptor's OriginalFirstThunk zeroed: the address table
    doubles as the name table, as old linkers write it."""
    pe = pefile.PE(data=bytes(data))
    for offset in descriptor_offsets(pe):
        put32(data, offset, 0)
    return data


def name_table_is_address_table(data):
    """Each descriptor's OriginalFirstThunk the same as its FirstThunk, as
    some old linkers write it."""
    pe = pefile.PE(data=bytes(data))
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        put32(data, field(entry.struct, "OriginalFirstThunk"), entry.struct.FirstThunk)
    return data


def wait_by_ordinal(data):
    """NtWaitForKeyedEvent imported from ntdll.dll by ordinal 291."""
    pe = pefile.PE(data=bytes(data))
    for entry in pe.DIRECTORY_ENTRY_IMPORT:
        for index, imported in enumerate(entry.imports):
            if imported.name == b"NtWaitForKeyedEvent":
                for table in (entry.struct.OriginalFirstThunk, entry.struct.FirstThunk):
                    put32(data, pe.get_offset_from_rva(table) + THUNK_SIZE * index, pefile.IMAGE_ORDINAL_FLAG | 291)
    return data


def wait_forwarded_by_ordinal(data):
    """The export NtWaitForKeyedEvent forwarded to ntdll.#212, an ordinal
    that may be one of the four on some build."""
    old = b"ntdll.NtWaitForKeyedEvent\0"
    assert data.count(old) == 1
    return bytearray(data.replace(old, b"ntdll.#212".ljust(len(old), b"\0")))


def with_payload(data):
    return data + b"an installer's payload " * 64


def pe32_plus(data):
    pe = pefile.PE(data=bytes(data))
    put16(data, field(pe.FILE_HEADER, "Machine"), AMD64_MACHINE)
    put16(data, field(pe.OPTIONAL_HEADER, "Magic"), PE32_PLUS_MAGIC)
    return data


def no_growing_room(data):
    """The file alignment raised to the section alignment: one more unit of
    headers would reach the first section's address."""
    pe = pefile.PE(data=bytes(data))
    put32(data, field(pe.OPTIONAL_HEADER, "FileAlignment"), pe.OPTIONAL_HEADER.SectionAlignment)
    return data


def image_size_past_sections(data):
    """SizeOfImage two pages past the end of the last section."""
    pe = pefile.PE(data=bytes(data))
    put32(data, field(pe.OPTIONAL_HEADER, "SizeOfImage"), pe.OPTIONAL_HEADER.SizeOfImage + 0x2000)
    return data


def flat_zero_tail(data):
    """An image aligned below a page (its sections at file offsets equal to
    their addresses) whose last section ends in zeros the file does not hold:
    its virtual size one alignment unit past its raw data."""
    pe = pefile.PE(data=bytes(data))
    alignment = pe.OPTIONAL_HEADER.SectionAlignment
    last = pe.sections[-1]
    put32(data, field(last, "Misc_VirtualSize"), last.SizeOfRawData + alignment)
    put32(data, field(pe.OPTIONAL_HEADER, "SizeOfImage"), pe.OPTIONAL_HEADER.SizeOfImage + alignment)
    return data


def imports_outside(data):
    pe = pefile.PE(data=bytes(data))
    put32(data, field(directory(pe, IMPORT_DIRECTORY), "VirtualAddress"), 0x7FF00000)
    return data


def absurd_sections(data):
    pe = pefile.PE(data=bytes(data))
    put16(data, field(pe.FILE_HEADER, "NumberOfSections"), 0xFFFF)
    return data


def absurd_exports(data):
    pe = pefile.PE(data=bytes(data))
    put32(data, field(pe.DIRECTORY_ENTRY_EXPORT.struct, "NumberOfFunctions"), 0x7FFFFFFF)
    return data


def endless_name_table(data):
    """A name table that never ends: the import descriptors' OriginalFirstThunk
    at a run of valid entries that reaches the end of its section."""
    pe = pefile.PE(data=bytes(data))
    section = pe.sections[0]
    start = section.PointerToRawData
    name_entry = struct.pack("<I", pe.DIRECTORY_ENTRY_IMPORT[0].imports[0].hint_name_table_rva)
    data[start:start + section.SizeOfRawData] = name_entry * (section.SizeOfRawData // THUNK_SIZE)
    for offset in descriptor_offsets(pe):
        put32(data, offset, section.VirtualAddress)
    return data


def truncated(data):
    return data[:0x300]


# Checks of a rewrite's result; each returns a list of problems.
def four_from_tesmo(context, original, output):
    return import_problems(context.objdump, output, FOUR_FROM_TESMO)


def three_from_tesmo_wait_by_ordinal(context, original, output):
    expected = dict(FOUR_FROM_TESMO)
    del expected["NtWaitForKeyedEvent"]
    problems = import_problems(context.objdump, output, expected)
    status, text = run([context.tool, "--check", output], output + ".check.log")
    if status != 1 or "ntdll.dll (by ordinal 291)" not in text:
        problems.append(f"--check of the result: exit {status}, not 1 naming the ordinal:\n{text}")
    return problems


def binding_dropped(context, original, output):
    pe = pefile.PE(output)
    problems = four_from_tesmo(context, original, output)
    if directory(pe, BOUND_IMPORT_DIRECTORY).VirtualAddress != 0:
        problems.append("the bound-import directory is still named")
    stamps = [entry.struct.TimeDateStamp for entry in pe.DIRECTORY_ENTRY_IMPORT]
    if any(stamps):
        problems.append(f"descriptors keep their binding time stamps: {stamps}")
    old = pefile.PE(original)
    for entry in old.DIRECTORY_ENTRY_IMPORT:
        for index in range(len(entry.imports)):
            names = pe.get_dword_at_rva(entry.struct.OriginalFirstThunk + THUNK_SIZE * index)
            if pe.get_dword_at_rva(entry.struct.FirstThunk + THUNK_SIZE * index) != names:
                problems.append(f"{entry.dll}: the address table keeps its bound addresses")
                break
    return problems


def signature_removed(context, original, output):
    pe = pefile.PE(output)
    problems = four_from_tesmo(context, original, output)
    if directory(pe, SECURITY_DIRECTORY).VirtualAddress != 0:
        problems.append("the security directory is still named")
    if b"\x00\x02\x02\x00" + bytes((7 * i) & 0xFF for i in range(16)) in open(output, "rb").read():
        problems.append("the certificate is still in the file")
    return problems


def same_bytes_moved(context, original, output):
    """Every section's data, the debug directory's data and the COFF symbol
    and string tables are the same bytes at their new offsets."""
    old, new = pefile.PE(original), pefile.PE(output)
    problems = four_from_tesmo(context, original, output)
    if len(new.sections) != len(old.sections) + 1:
        problems.append("not one section more")
    for a, b in zip(old.sections, new.sections):
        if a.get_data() != b.get_data() or a.VirtualAddress != b.VirtualAddress:
            problems.append(f"section {a.Name} differs")
    old_debug = [(d.struct.AddressOfRawData, old.__data__[d.struct.PointerToRawData:][:d.struct.SizeOfData])
                 for d in getattr(old, "DIRECTORY_ENTRY_DEBUG", [])]
    new_debug = [(d.struct.AddressOfRawData, new.__data__[d.struct.PointerToRawData:][:d.struct.SizeOfData])
                 for d in getattr(new, "DIRECTORY_ENTRY_DEBUG", [])]
    if old_debug != new_debug:
        problems.append("the debug directory's entries do not point at their data")

    def symbols(pe):
        start = pe.FILE_HEADER.PointerToSymbolTable
        strings = start + COFF_SYMBOL_SIZE * pe.FILE_HEADER.NumberOfSymbols
        size = struct.unpack_from("<I", pe.__data__, strings)[0]
        return bytes(pe.__data__[start:strings + size])

    if old.FILE_HEADER.PointerToSymbolTable == 0:
        problems.append("the fixture has no symbol table")
    elif symbols(old) != symbols(new):
        problems.append("the COFF symbol table or its strings differ")
    elif new.FILE_HEADER.PointerToSymbolTable < new.sections[-1].PointerToRawData + new.sections[-1].SizeOfRawData:
        problems.append("the symbol table is not behind the new section")
    if not pefile.PE(output).verify_checksum():
        problems.append("the checksum is wrong")
    return problems


def headers_grown(context, original, output):
    problems = same_bytes_moved(context, original, output)
    if pefile.PE(output).OPTIONAL_HEADER.SizeOfHeaders != pefile.PE(original).OPTIONAL_HEADER.SizeOfHeaders + 0x200:
        problems.append("the headers did not grow by one file-alignment unit")
    return problems


def forwarders_to_tesmo(context, original, output):
    pe = pefile.PE(output)
    targets = sorted(e.forwarder.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.forwarder)
    if targets != ["tesmo.NtReleaseKeyedEvent", "tesmo.NtWaitForKeyedEvent"]:
        return [f"forwarders: {targets}"]
    return []


CASES = [
    Case("a stripped program, checked", "probe.exe", None, ["--check", "{in}"], 1,
         r"NtWaitForKeyedEvent: ntdll\.dll \(by name\)", None),
    Case("a stripped program", "probe.exe", None, ["{in}", "-o", "{out}"], 0, r"rebound: 4 imports now from tesmo\.dll",
         four_from_tesmo),
    Case("descriptors without a name table", "probe.exe", without_name_tables, ["{in}", "-o", "{out}"], 0,
         r"rebound: 4 imports", four_from_tesmo),
    Case("bound imports", "probe.exe", bound, ["{in}", "-o", "{out}"], 0, r"the binding dropped", binding_dropped),
    Case("bound imports without a name table", "probe.exe", lambda d: without_name_tables(bound(d)),
         ["{in}", "-o", "{out}"], 2, r"are bound and have no name table", None),
    Case("one array as name and address table", "probe.exe", name_table_is_address_table, ["{in}", "-o", "{out}"], 0,
         r"rebound: 4 imports", four_from_tesmo),
    Case("one array as name and address table, bound", "probe.exe", lambda d: bound(name_table_is_address_table(d)),
         ["{in}", "-o", "{out}"], 2, r"are bound and have no name table", None),
    Case("the four by ordinal", "probe.exe", wait_by_ordinal, ["{in}", "-o", "{out}"], 0,
         r"left as it is: ntdll\.dll \(by ordinal 291\), which may be one of the four",
         three_from_tesmo_wait_by_ordinal),
    Case("the four by ordinal, checked", "probe.exe", wait_by_ordinal, ["--check", "{in}"], 1,
         r"ntdll\.dll \(by ordinal 291\): may be one of the four", None),
    Case("delay-load imports", "delay.dll", None, ["{in}", "-o", "{out}"], 2,
         r"refused: NtCreateKeyedEvent is delay-loaded from ntdll\.dll", None),
    Case("delay-load imports, checked", "delay.dll", None, ["--check", "{in}"], 1,
         r"NtWaitForKeyedEvent: ntdll\.dll \(by name\), delay-loaded", None),
    Case("an Authenticode signature", "probe.exe", signed, ["{in}", "-o", "{out}"], 2,
         r"refused: the image has an Authenticode signature.*--strip-signature", None),
    Case("an Authenticode signature, stripped", "probe.exe", signed, ["--strip-signature", "{in}", "-o", "{out}"], 0,
         r"the signature removed", signature_removed),
    Case("no room for one more section header", "probe_debug16.dll", None, ["{in}", "-o", "{out}"], 0,
         r"the headers grown by 512 bytes", headers_grown),
    Case("no room, and the headers would reach the first section", "probe_debug16.dll", no_growing_room,
         ["{in}", "-o", "{out}"], 2, r"refused: no room for one more section header", None),
    Case("a COFF symbol table after the sections", "probe_debug.exe", None, ["{in}", "-o", "{out}"], 0,
         r"rebound: 4 imports", same_bytes_moved),
    Case("a SizeOfImage past the last section", "probe.exe", image_size_past_sections, ["{in}", "-o", "{out}"], 0,
         r"rebound: 4 imports", four_from_tesmo),
    Case("sections at file offsets equal to their addresses", "minimal_flat.dll", None, ["{in}", "-o", "{out}"], 0,
         r"rebound: 4 imports", four_from_tesmo),
    Case("sections at their addresses, the last ending in zeros", "minimal_flat.dll", flat_zero_tail,
         ["{in}", "-o", "{out}"], 0, r"rebound: 4 imports", four_from_tesmo),
    Case("the most sections the loaders map", "many_sections.dll", None, ["{in}", "-o", "{out}"], 2,
         r"refused: the image has 96 sections, the most the loaders map", None),
    Case("data after the last section", "probe.exe", with_payload, ["{in}", "-o", "{out}"], 2,
         r"refused: the file holds data after its last section", None),
    Case("PE32+", "probe.exe", pe32_plus, ["{in}", "-o", "{out}"], 2, r"64-bit \(PE32\+\)", None),
    Case("PE32+, checked", "probe.exe", pe32_plus, ["--check", "{in}"], 2, r"64-bit \(PE32\+\)", None),
    Case("not a PE file", "probe.exe", lambda d: bytearray(b"#!/bin/sh\necho hello\n"), ["{in}", "-o", "{out}"], 2,
         r"not a PE image", None),
    Case("truncated", "probe.exe", truncated, ["{in}", "-o", "{out}"], 2, r"truncated", None),
    Case("an import directory outside the file", "probe.exe", imports_outside, ["{in}", "-o", "{out}"], 2,
         r"corrupt: the import directory lies outside the file", None),
    Case("an absurd number of sections", "probe.exe", absurd_sections, ["--check", "{in}"], 2,
         r"corrupt: an absurd number of sections", None),
    Case("an absurd number of exports", "forwarder.dll", absurd_exports, ["--check", "{in}"], 2,
         r"corrupt: an absurd number of exports", None),
    Case("a name table without end", "probe.exe", endless_name_table, ["{in}", "-o", "{out}"], 2,
         r"corrupt: (an absurd number of imports|the import name table of .* lies outside)", None),
    Case("already rebound", "probe_debug16.dll", rebound, ["{in}", "-o", "{out}"], 0,
         r"nothing to do: imports the four from tesmo\.dll already", None),
    Case("imports none of the four", "lookup.exe", None, ["{in}", "-o", "{out}"], 0,
         r"nothing to do: imports none of the four", None),
    Case("a look-up at run time, checked", "lookup.exe", None, ["--check", "{in}"], 0,
         r"warning: holds the name NtWaitForKeyedEvent as a string in \.rdata without importing it", None),
    Case("exports forwarded to ntdll, checked", "forwarder.dll", None, ["--check", "{in}"], 1,
         r"NtWaitForKeyedEvent: an export forwarded to ntdll\.NtWaitForKeyedEvent", None),
    Case("exports forwarded to ntdll", "forwarder.dll", None, ["{in}", "-o", "{out}"], 0,
         r"rebound: 2 export forwarders now to tesmo", forwarders_to_tesmo),
    Case("an export forwarded to an ordinal of ntdll, checked", "forwarder.dll", wait_forwarded_by_ordinal,
         ["--check", "{in}"], 1,
         r"an export forwarded to ntdll\.#212: may be one of the four; ntdll's ordinals differ between builds", None),
    Case("an export forwarded to an ordinal of ntdll", "forwarder.dll", wait_forwarded_by_ordinal,
         ["{in}", "-o", "{out}"], 0,
         r"left as it is: an export forwarded to ntdll\.#212, which may be one of the four(.|\n)*rebound: 1 export "
         r"forwarder now to tesmo", None),
    Case("an output folder that does not exist", "probe.exe", None, ["{in}", "-o", "{out}/missing/out.exe"], 2,
         r"cannot write .*missing/out\.exe: No such file or directory", None),
    Case("an output that is a folder", "probe.exe", None, ["{in}", "-o", "{in}.folder"], 2,
         r"cannot write .*input\.bin\.folder: Is a directory", None),
    Case("-o onto the input", "probe.exe", None, ["{in}", "-o", "{in}"], 2, r"refused: .* itself.*--in-place", None),
    Case("no file", "probe.exe", None, ["-o", "{out}"], 2, r"no file given", None),
    Case("a missing file", "probe.exe", None, ["--check", "{in}.missing"], 2, r"\.missing: ", None),
]


def layout_problems(path):
    """What the NT loaders would refuse in the sections' layout: each section
    starts where the one before ends as they map it (its virtual size, or its
    raw size when that is 0), and below a page of alignment each section's
    data sits at the file offset equal to its address."""
    pe = pefile.PE(path)
    alignment = pe.OPTIONAL_HEADER.SectionAlignment
    problems = []
    sections = pe.sections
    for before, after in zip(sections, sections[1:]):
        size = before.Misc_VirtualSize or before.SizeOfRawData
        end = -(-(before.VirtualAddress + size) // alignment) * alignment
        if after.VirtualAddress != end:
            problems.append(f"section {after.Name} at {after.VirtualAddress:#x}, not adjacent at {end:#x}")
    if alignment < 0x1000:
        for section in sections:
            if section.SizeOfRawData and section.PointerToRawData != section.VirtualAddress:
                problems.append(f"section {section.Name} at file offset {section.PointerToRawData:#x}, "
                                f"not at its address {section.VirtualAddress:#x}")
    last = sections[-1]
    if pe.OPTIONAL_HEADER.SizeOfImage < last.VirtualAddress + (last.Misc_VirtualSize or last.SizeOfRawData):
        problems.append("SizeOfImage does not reach the end of the last section")
    return problems


def rewrite_checks(context, case_dir, source, output):
    """A rewrite's result: a layout the loaders map as the input's; --check
    passes, with no warning the input did not have; rebinding it again has
    nothing to do and writes the same bytes; its checksum is right."""
    problems = [] if layout_problems(source) else layout_problems(output)
    problems += checksum_problems(output)
    status, text = run([context.tool, "--check", output], os.path.join(case_dir, "check.log"))
    if status not in (0, 1) or "ntdll.dll (by name)" in text:
        problems.append(f"--check of the result: exit {status}:\n{text}")
    _, before = run([context.tool, "--check", source], os.path.join(case_dir, "check-input.log"))
    if text.count("warning:") > before.count("warning:"):
        problems.append(f"--check of the result warns of what the input did not:\n{text}")
    again = os.path.join(case_dir, "again.bin")
    status, text = run([context.tool, output, "-o", again], os.path.join(case_dir, "again.log"))
    if status != 0 or "nothing to do" not in text or read(again) != read(output):
        problems.append(f"rebinding the result: exit {status}, not nothing to do with the same bytes:\n{text}")
    return problems


def own_checks(context, case, case_dir, data, source, output, text):
    """What this table checks beyond every row: no temporary name in a
    message, and no temporary file left, whatever failed; for a rewrite,
    what its result must be and the same bytes from a second run."""
    problems = []
    if TEMPORARY in text:
        problems.append("a message names a temporary file")
    if temporary_files(case_dir):
        problems.append(f"temporary files left: {temporary_files(case_dir)}")
    if case.check and os.path.exists(output):
        problems += rewrite_checks(context, case_dir, source, output)
        second = output + ".second"
        run([context.tool] + arguments_of(case, source, second), os.path.join(case_dir, "second.log"))
        if read(second) != read(output):
            problems.append("two runs gave different bytes")
    return problems


def in_place(context):
    """--in-place keeps FILE.orig, refuses when it exists, --no-backup does
    without; a file with nothing to do is left alone, and so is its backup."""
    problems = []
    work = case_folder(context, "in_place")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    original = read(program)
    status, text = run([context.tool, "--in-place", program], os.path.join(work, "first.log"))
    if status != 0 or read(program + ".orig") != original or read(program) == original:
        problems.append(f"first --in-place: exit {status}, or no backup, or nothing rewritten:\n{text}")
    if not os.access(program, os.X_OK):
        problems.append("the rewritten file lost its permissions")
    if import_problems(context.objdump, program, FOUR_FROM_TESMO):
        problems.append("the rewritten file does not import the four from tesmo.dll")
    rebound = read(program)
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    status, text = run([context.tool, "--in-place", program], os.path.join(work, "second.log"))
    if (status != 2 or "exists already" not in text or "remove it" not in text or "--no-backup" in text
            or read(program) != original):
        problems.append(f"--in-place with a stale backup there: exit {status}, not 2 with the file left and what "
                        f"to do about the backup (not --no-backup, which would keep it):\n{text}")
    status, text = run([context.tool, "--in-place", "--no-backup", program], os.path.join(work, "third.log"))
    if status != 0 or read(program) != rebound or read(program + ".orig") != original:
        problems.append(f"--in-place --no-backup: exit {status}, or other bytes than the first run:\n{text}")
    status, text = run([context.tool, "--in-place", "--no-backup", program], os.path.join(work, "fourth.log"))
    if status != 0 or "nothing to do" not in text or read(program) != rebound:
        problems.append(f"--in-place on a rebound file: exit {status}:\n{text}")
    status, text = run([context.tool, "--in-place", program], os.path.join(work, "fifth.log"))
    if status != 0 or "nothing to do" not in text or read(program) != rebound or read(program + ".orig") != original:
        problems.append(f"--in-place on a rebound file, its backup there: exit {status}, not 0 with both left:\n{text}")
    if temporary_files(work):
        problems.append(f"temporary files left: {temporary_files(work)}")
    return report("--in-place", problems)


def links(context):
    """--in-place on a symbolic link refuses, leaving the link and what it
    names; a FILE.orig that is a link, even a dangling one, counts as there."""
    problems = []
    work = case_folder(context, "links")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    original = read(program)
    link = os.path.join(work, "app.exe")
    os.symlink("probe.exe", link)
    status, text = run([context.tool, "--in-place", link], os.path.join(work, "link.log"))
    if (status != 2 or "symbolic link" not in text or not os.path.islink(link) or read(program) != original
            or os.path.lexists(link + ".orig")):
        problems.append(f"--in-place on a link: exit {status}, not 2 with the link and its file left:\n{text}")
    os.symlink("nowhere.exe", program + ".orig")
    status, text = run([context.tool, "--in-place", program], os.path.join(work, "dangling.log"))
    if status != 2 or "exists already" not in text or read(program) != original or not os.path.islink(program + ".orig"):
        problems.append(f"--in-place with a dangling link as its backup: exit {status}, not 2 with both left:\n{text}")
    if temporary_files(work):
        problems.append(f"temporary files left: {temporary_files(work)}")
    return report("links", problems)


def temporary_files(folder):
    return [f for f in os.listdir(folder) if TEMPORARY in f]


def same_file(context):
    """-o onto its own input, however spelt (another path, a hard link, a
    symbolic link), is refused: exit 2, pointing to --in-place, the file as
    it was and nothing written beside it."""
    problems = []
    work = case_folder(context, "same_file")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    original = read(program)
    os.link(program, os.path.join(work, "hard.exe"))
    os.symlink("probe.exe", os.path.join(work, "soft.exe"))
    for spelling in ("probe.exe", "./probe.exe", os.path.join("..", "same_file", "probe.exe"), program,
                     "hard.exe", "soft.exe"):
        status, text = run([context.tool, "probe.exe", "-o", spelling], os.path.join(work, "log.txt"), cwd=work)
        if status != 2 or "--in-place" not in text or read(program) != original:
            problems.append(f"-o {spelling}: exit {status}, not 2 pointing to --in-place with the file left:\n{text}")
    if sorted(os.listdir(work)) != ["hard.exe", "log.txt", "probe.exe", "soft.exe"]:
        problems.append(f"written beside it: {sorted(os.listdir(work))}")
    return report("-o onto its own input", problems)


def several_files(context):
    """Each file on its own, the exit status the worst of all, whichever
    comes first: --in-place and --restore end with a line that counts them,
    and a file that fails leaves the others to be done."""
    problems = []
    work = case_folder(context, "several_files")
    good, other, bad = (os.path.join(work, name) for name in ("good.exe", "other.exe", "bad.exe"))
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), good)
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), other)
    with open(bad, "wb") as f:
        f.write(b"MZ not an image")
    original = read(good)

    status, text = run([context.tool, "--check", bad, good], os.path.join(work, "check-bad-first.log"))
    if status != 2 or "good.exe: NtWaitForKeyedEvent: ntdll.dll" not in text:
        problems.append(f"--check, the unreadable file first: exit {status}, not 2 with the other checked:\n{text}")
    status, text = run([context.tool, "--in-place", bad, good, other], os.path.join(work, "in-place.log"))
    if (status != 2 or read(bad) != b"MZ not an image" or os.path.exists(bad + ".orig") or read(good) == original
            or read(good + ".orig") != original or read(other + ".orig") != original):
        problems.append(f"--in-place, the bad file first: exit {status}, not 2 with the others rebound:\n{text}")
    if text.splitlines()[-1:] != ["tesmo-rebind: 3 files: 2 rebound, 1 failed"]:
        problems.append(f"--in-place of three: not ending in the summary line:\n{text}")
    status, text = run([context.tool, "--check", good, os.path.join(work, "good.exe.orig")],
                       os.path.join(work, "check-elsewhere-last.log"))
    if status != 1:
        problems.append(f"--check, the file from ntdll last: exit {status}, not 1:\n{text}")
    status, text = run([context.tool, "--check", os.path.join(work, "good.exe.orig"), good],
                       os.path.join(work, "check-elsewhere-first.log"))
    if status != 1:
        problems.append(f"--check, the file from ntdll first: exit {status}, not 1:\n{text}")
    status, text = run([context.tool, "--in-place", good, other], os.path.join(work, "again.log"))
    if status != 0 or text.splitlines()[-1:] != ["tesmo-rebind: 2 files: 2 with nothing to do"]:
        problems.append(f"--in-place of two rebound: exit {status}, or no summary line:\n{text}")
    status, text = run([context.tool, "--restore", bad, good], os.path.join(work, "restore.log"))
    if (status != 2 or read(good) != original or os.path.exists(good + ".orig")
            or text.splitlines()[-1:] != ["tesmo-rebind: 2 files: 1 restored, 1 refused"]):
        problems.append(f"--restore, the bad file first: exit {status}, not 2 with the other restored:\n{text}")
    # What the tool refuses is counted as refused, not as failed.
    locked, fresh = os.path.join(work, "locked.exe"), os.path.join(work, "fresh.exe")
    for path in (locked, fresh):
        shutil.copy(os.path.join(context.fixtures, "probe.exe"), path)
    os.chmod(locked, 0o444)
    signed_file = os.path.join(work, "signed.exe")
    with open(signed_file, "wb") as f:
        f.write(signed(bytearray(read(os.path.join(context.fixtures, "probe.exe")))))
    status, text = run([context.tool, "--in-place", "--no-backup", locked, signed_file, fresh, bad],
                       os.path.join(work, "refused.log"))
    if status != 2 or text.splitlines()[-1:] != ["tesmo-rebind: 4 files: 1 rebound, 2 refused, 1 failed"]:
        problems.append(f"--in-place of a read-only file, a signed one, another and one not an image: exit {status}, "
                        f"not 2 counting two refusals and one failure:\n{text}")
    status, text = run([context.tool, "--check", good], os.path.join(work, "one.log"))
    if "tesmo-rebind: " in text:
        problems.append(f"a summary line after one file:\n{text}")
    return report("several files", problems)


def restore(context):
    """--restore puts FILE.orig back only when FILE is what rebinding it
    gives; a stale or unrelated backup, or a FILE changed since, is refused
    with both files as they were."""
    problems = []
    work = case_folder(context, "restore")
    program = os.path.join(work, "probe.exe")
    backup = program + ".orig"

    def fresh(fixture, mutate=None):
        for path in (program, backup):
            if os.path.lexists(path):
                os.remove(path)
        data = bytearray(read(os.path.join(context.fixtures, fixture)))
        with open(program, "wb") as f:
            f.write(mutate(data) if mutate else data)
        os.chmod(program, 0o755)
        return read(program)

    for fixture, mutate, options in (("probe.exe", None, []), ("probe_debug16.dll", None, []),
                                     ("probe.exe", signed, ["--strip-signature"])):
        original = fresh(fixture, mutate)
        status, text = run([context.tool, "--in-place"] + options + [program], os.path.join(work, "rebind.log"))
        if status != 0:
            problems.append(f"{fixture} {options}: --in-place: exit {status}:\n{text}")
        status, text = run([context.tool, "--restore", program], os.path.join(work, "restore.log"))
        if status != 0 or read(program) != original or os.path.lexists(backup) or "restored" not in text:
            problems.append(f"{fixture} {options}: --restore after --in-place: exit {status}, not 0 with the "
                            f"original back and no backup left:\n{text}")
        if not os.access(program, os.X_OK):
            problems.append(f"{fixture}: the restored file lost its permissions")

    def refused(what, expected):
        before = (read(program), read(backup) if os.path.isfile(backup) else None, os.path.islink(backup))
        status, text = run([context.tool, "--restore", program], os.path.join(work, "refused.log"))
        after = (read(program), read(backup) if os.path.isfile(backup) else None, os.path.islink(backup))
        if status != 2 or not re.search(expected, text) or after != before:
            problems.append(f"--restore {what}: exit {status}, not 2 matching /{expected}/ with both left:\n{text}")

    fresh("probe.exe")
    refused("without a backup", r"no .*probe\.exe\.orig to restore")
    run([context.tool, "--in-place", program], os.path.join(work, "rebind.log"))
    shutil.copy(os.path.join(context.fixtures, "probe_debug.exe"), backup)
    refused("with another program's backup", r"not what rebinding .* gives.*both left as they are")
    fresh("probe.exe")
    shutil.copy(program, backup)
    refused("of a file not rebound, its copy as the backup", r"not what rebinding")
    run([context.tool, "--in-place", "--no-backup", program], os.path.join(work, "rebind.log"))
    with open(backup, "wb") as f:
        f.write(read(os.path.join(context.fixtures, "probe.exe"))[:-1])
    refused("with a backup one byte short", r"not what rebinding")
    os.remove(backup)
    os.symlink(os.path.join(context.fixtures, "probe.exe"), backup)
    refused("with a symbolic link as the backup", r"symbolic link")
    status, text = run([context.tool, "--restore", backup], os.path.join(work, "backup.log"))
    if status != 2 or "name the rebound file" not in text:
        problems.append(f"--restore of a backup itself: exit {status}, not 2 naming the rebound file:\n{text}")
    # A folder: each image it keeps a backup of, once; an image with no
    # backup is not one to restore.
    folder = os.path.join(work, "folder")
    os.makedirs(folder)
    originals = {}
    for name, fixture in (("a.exe", "probe.exe"), ("b.dll", "probe_debug16.dll"), ("plain.dll", "minimal.dll")):
        shutil.copy(os.path.join(context.fixtures, fixture), os.path.join(folder, name))
        originals[name] = read(os.path.join(folder, name))
    run([context.tool, "--in-place", os.path.join(folder, "a.exe"), os.path.join(folder, "b.dll")],
        os.path.join(work, "rebind_folder.log"))
    status, text = run([context.tool, "--restore", folder], os.path.join(work, "restore_folder.log"))
    now = {name: read(os.path.join(folder, name)) for name in originals}
    if (status != 0 or now != originals or sorted(os.listdir(folder)) != sorted(originals)
            or text.splitlines()[-1:] != ["tesmo-rebind: 2 files: 2 restored"]):
        problems.append(f"--restore DIR: exit {status}, not 0 with the two backed-up images restored once each "
                        f"and the third left alone:\n{text}")
    # A folder that keeps no backup has nothing to restore: refused, as a
    # FILE without its backup is.
    status, text = run([context.tool, "--restore", folder], os.path.join(work, "restore_nothing.log"))
    if status != 2 or not re.search(rf"^{re.escape(folder)}: refused: no backup \(FILE\.orig\) in it to restore$", text,
                                    re.M):
        problems.append(f"--restore DIR with no backup in it: exit {status}, not 2 saying so:\n{text}")
    if temporary_files(work):
        problems.append(f"temporary files left: {temporary_files(work)}")
    return report("--restore", problems)


def limited_to(size):
    """For preexec_fn: a file-size limit of size bytes, a write past which
    fails with EFBIG (SIGXFSZ ignored, as it would end the process)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return limit


def write_failures(context):
    """A write that fails once its temporary file exists (a file-size limit),
    the backup's and the rebound file's: exit 2 with the system's reason and
    not the temporary name, FILE whole, no temporary file and no backup
    left."""
    problems = []
    work = case_folder(context, "write_failures")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    original = read(program)
    run([context.tool, program, "-o", os.path.join(work, "rebound.bin")], os.path.join(work, "size.log"))
    rebound_size = os.path.getsize(os.path.join(work, "rebound.bin"))
    os.remove(os.path.join(work, "rebound.bin"))
    for what, arguments, limit in (
            ("--in-place, the backup's write", ["--in-place", program], len(original) // 2),
            ("--in-place, the rebound file's write after the backup's", ["--in-place", program], len(original)),
            ("-o", [program, "-o", os.path.join(work, "out.exe")], rebound_size - 1)):
        status, text = run([context.tool] + arguments, os.path.join(work, "tool.log"), preexec_fn=limited_to(limit))
        left = sorted(f for f in os.listdir(work) if not f.endswith(".log"))
        if status != 2 or "File too large" not in text or TEMPORARY in text:
            problems.append(f"{what}: exit {status}, not 2 with the system's reason alone:\n{text}")
        if read(program) != original or left != ["probe.exe"]:
            problems.append(f"{what}: the file changed, or left beside it: {left}")
    # Without its signature the rebound file is shorter than its original:
    # under a limit between the two it would fit and the backup not. The
    # backup is written first, so the file is never replaced without one.
    folder = os.path.join(work, "signed")
    os.makedirs(folder)
    program = os.path.join(folder, "signed.exe")
    with open(program, "wb") as f:
        f.write(signed(bytearray(original), 4096))
    original = read(program)
    run([context.tool, "--strip-signature", program, "-o", os.path.join(work, "signed.bin")],
        os.path.join(work, "signed-size.log"))
    rebound_size = os.path.getsize(os.path.join(work, "signed.bin"))
    if rebound_size >= len(original):
        problems.append(f"the signed file's rewrite has {rebound_size} bytes, not fewer than its {len(original)}")
    status, text = run([context.tool, "--in-place", "--strip-signature", program], os.path.join(work, "signed.log"),
                       preexec_fn=limited_to(rebound_size))
    left = sorted(os.listdir(folder))
    if status != 2 or "File too large" not in text or TEMPORARY in text:
        problems.append(f"--in-place --strip-signature, the backup's write, the rebound file's fitting: exit {status}, "
                        f"not 2 with the system's reason alone:\n{text}")
    if read(program) != original or left != ["signed.exe"]:
        problems.append(f"--in-place --strip-signature, the backup's write failing: the file changed, or left beside "
                        f"it: {left}:\n{text}")
    return report("write failures", problems)


# A line of strace -f: the process, the call, its arguments and its result.
SYSCALL = re.compile(r"^\d+ +(\w+)\((.*)\) += (-?\w+)")
OPENS = ("openat", "open", "creat")
SYNCS = ("fsync", "fdatasync")


@dataclass(frozen=True)
class Call:
    name: str
    strings: list  # its arguments that are strings, a path among them
    first: str  # its first argument, a descriptor for most
    result: str


def traced_calls(path):
    calls = []
    with open(path) as f:
        for line in f:
            match = SYSCALL.match(line)
            if match:
                name, arguments, result = match.groups()
                strings = re.findall(r'"((?:[^"\\]|\\.)*)"', arguments)
                calls.append(Call(name, strings, arguments.split(",")[0], result))
    return calls


def synced_before_closed(calls, path):
    """What becomes of the first descriptor calls open path on: (whether
    it is written, whether it is flushed after its last write, whether it
    is closed), up to its close."""
    opened = [i for i, c in enumerate(calls) if c.name in OPENS and c.strings == [path]]
    if not opened:
        return False, False, False
    descriptor = calls[opened[0]].result
    written = synced = False
    for call in calls[opened[0] + 1:]:
        if call.first != descriptor:
            continue
        if call.name == "close":
            return written, synced, True
        if call.name.startswith("write") or call.name == "pwrite64":
            written, synced = True, False
        elif call.name in SYNCS:
            synced = True
    return written, synced, False


def traced_writes(context):
    """Each file --in-place writes, the backup and the rebound file, goes
    down to the disk before it takes its name: traced (strace), its
    temporary file is created, written, flushed (fsync) and closed, then
    renamed over the name, and the folder is flushed after: a crash leaves
    the old file or the new one, whole."""
    problems = []
    work = case_folder(context, "traced_writes")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    trace = os.path.join(work, "trace.txt")
    traced = ",".join(OPENS + SYNCS + ("write", "pwrite64", "writev", "close", "rename", "renameat", "renameat2"))
    # LeakSanitizer cannot work under ptrace.
    environment = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    status, text = run([context.strace, "-f", "-s", "4096", "-o", trace, "-e", f"trace={traced}", context.tool,
                        "--in-place", program], os.path.join(work, "tool.log"), env=environment)
    if status != 0:
        return report("writes traced", [f"exit {status}"], text)
    calls = traced_calls(trace)
    renamed = []
    for at, call in enumerate(calls):
        if not call.name.startswith("rename") or len(call.strings) != 2 or call.result != "0":
            continue
        temporary, target = call.strings
        renamed.append(target)
        created = [c for c in calls[:at] if c.name in OPENS and c.strings == [temporary]]
        if TEMPORARY not in temporary or not created:
            problems.append(f"{target}: renamed from {temporary}, which it was not created as")
            continue
        written, synced, closed = synced_before_closed(calls[calls.index(created[-1]):at], temporary)
        if not (written and synced and closed):
            problems.append(f"{os.path.basename(target)}: before its rename, its temporary file written: {written}, "
                            f"flushed after: {synced}, closed: {closed}")
        written, synced, closed = synced_before_closed(calls[at + 1:], os.path.dirname(target))
        if not (synced and closed):
            problems.append(f"{os.path.basename(target)}: its folder not flushed after the rename")
    if renamed != [program + ".orig", program]:
        problems.append(f"renamed into place: {renamed}, not the backup, then the file")
    return report("writes traced", problems, text)


def temporary_names(context):
    """Whatever is at a temporary name (the first one tried, given by
    TESMO_REBIND_TEMPORARY_SUFFIX: here the name of older releases) is
    neither followed nor removed: another name is tried."""
    problems = []
    work = case_folder(context, "temporary_names")
    program = os.path.join(work, "probe.exe")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), program)
    original = read(program)
    victim = os.path.join(work, "victim.txt")
    with open(victim, "wb") as f:
        f.write(b"not to be written")
    planted = {program + ".tesmo-rebind-tmp": "link", program + ".orig.tesmo-rebind-tmp": "dangling link",
               os.path.join(work, "out.exe.tesmo-rebind-tmp"): "folder"}
    os.symlink(victim, program + ".tesmo-rebind-tmp")
    os.symlink(os.path.join(work, "nowhere"), program + ".orig.tesmo-rebind-tmp")
    os.makedirs(os.path.join(work, "out.exe.tesmo-rebind-tmp"))
    environment = dict(os.environ, TESMO_REBIND_TEMPORARY_SUFFIX="tmp")
    out = os.path.join(work, "out.exe")
    status, text = run([context.tool, program, "-o", out], os.path.join(work, "o.log"), env=environment)
    if status != 0 or not os.path.exists(out) or import_problems(context.objdump, out, FOUR_FROM_TESMO):
        problems.append(f"-o past a folder at its temporary name: exit {status}, not 0 with the file written:\n{text}")
    status, text = run([context.tool, "--in-place", program], os.path.join(work, "in-place.log"), env=environment)
    if (status != 0 or not os.path.exists(out) or not os.path.exists(program + ".orig")
            or read(program + ".orig") != original or read(program) != read(out)):
        problems.append(f"--in-place past links at its temporary names: exit {status}, not 0 with both written:"
                        f"\n{text}")
    if read(victim) != b"not to be written" or os.path.exists(os.path.join(work, "nowhere")):
        problems.append("a link planted at a temporary name was followed")
    for path, kind in planted.items():
        if not (os.path.isdir(path) if kind == "folder" else os.path.islink(path)):
            problems.append(f"the {kind} planted at {os.path.basename(path)} was removed or replaced")
    if len(temporary_files(work)) != len(planted):
        problems.append(f"temporary files left: {temporary_files(work)}")
    return report("temporary names", problems)


def conventions(context, release):
    """--version prints the release; -- ends the options, so that a file
    whose name starts with - can be named."""
    problems = []
    work = case_folder(context, "conventions")
    status, text = run([context.tool, "--version"], os.path.join(work, "version.log"))
    if status != 0 or text != f"tesmo-rebind {release}\n":
        problems.append(f"--version: exit {status}, not 0 printing tesmo-rebind {release}:\n{text}")
    shutil.copy(os.path.join(context.fixtures, "probe.exe"), os.path.join(work, "-probe.exe"))
    original = read(os.path.join(work, "-probe.exe"))
    status, text = run([context.tool, "--check", "-probe.exe"], os.path.join(work, "option.log"), cwd=work)
    if status != 2 or "unknown option -probe.exe" not in text:
        problems.append(f"--check -probe.exe: exit {status}, not 2 taking it for an option:\n{text}")
    status, text = run([context.tool, "--check", "--", "-probe.exe"], os.path.join(work, "check.log"), cwd=work)
    if status != 1 or "-probe.exe: NtWaitForKeyedEvent: ntdll.dll (by name)" not in text:
        problems.append(f"--check -- -probe.exe: exit {status}, not 1 checking the file:\n{text}")
    status, text = run([context.tool, "--in-place", "--", "-probe.exe", "--no-backup"], os.path.join(work, "w.log"),
                       cwd=work)
    if status != 2 or read(os.path.join(work, "-probe.exe.orig")) != original or "--no-backup: " not in text:
        problems.append(f"--in-place -- -probe.exe --no-backup: exit {status}, not 2 with the file rebound, its "
                        f"backup kept, and --no-backup taken for a missing file:\n{text}")
    return report("--version and --", problems)


def wrong_command_lines(context):
    """A wrong command line: its reason and where to read more, on stderr
    alone, nothing on stdout, exit 2; the reason stays in sight, not followed
    by the whole help."""
    work = case_folder(context, "wrong_command_lines")
    probe = os.path.join(context.fixtures, "probe.exe")
    rows = [  # arguments, the reason
        (["--bogus", probe], "unknown option --bogus"),
        (["--check"], "no file given"),
        ([probe, "-o"], "-o needs a file name"),
        (["--json", probe], "--json goes with --check"),
        (["--system", work, probe], "--system goes with --check"),
        (["--json", "--system", work, probe], "--system and --json go with --check"),
        (["--check", "--system", os.path.join(work, "nowhere"), probe], f"--system {work}/nowhere: not a folder"),
        (["--check", "--in-place", probe], "--check changes nothing and takes no other option"),
    ]
    problems = []
    for index, (arguments, reason) in enumerate(rows):
        with open(os.path.join(work, f"out{index}.log"), "wb") as out, \
                open(os.path.join(work, f"err{index}.log"), "wb") as err:
            status = subprocess.call([context.tool] + arguments, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        output = read(os.path.join(work, f"out{index}.log")).decode()
        errors = read(os.path.join(work, f"err{index}.log")).decode()
        expected = f"tesmo-rebind: {reason}\nTry 'tesmo-rebind --help' for more information.\n"
        # With --json the document says it too (the process table reads it).
        if status != 2 or (output and "--json" not in arguments) or errors != expected:
            problems.append(f"{' '.join(arguments)}: exit {status}, stdout {output!r}, stderr {errors!r}, "
                            f"not exit 2 and {expected!r} on stderr alone")
    return report("wrong command lines", problems)


def main():
    context = begin("--tool", "--fixtures", "--objdump", "--work", "--release", "--strace")
    results = [run_row(context, case, own_checks) for case in CASES] + [
        in_place(context), links(context), same_file(context), several_files(context), restore(context),
        write_failures(context), temporary_names(context), conventions(context, context.release),
        wrong_command_lines(context), traced_writes(context)]
    return finish(results)


if __name__ == "__main__":
    sys.exit(main())
