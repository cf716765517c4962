#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tool's model of an image held against a second reader, pefile's, on
every fixture and every image of Wine's 32-bit folder: the sections, the
imports by name and by ordinal, the delay-loads, the exports and their
forwarders. A misread that crashes nothing is found here: any difference
fails the test, unless a row of KNOWN says why the tool is right there and
pefile is not (each such row checks its claim on the bytes, and is counted).

Beside them, images made here from the fixtures where the two readers
may part: each row of CRAFTED, written into --work.

second_reader_test.py --dump MODEL_DUMP --fixtures DIR... --wine DIR --work DIR
"""
import argparse
import json
import os
import struct
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from typing import Callable

import pefile

DIRECTORIES = [pefile.DIRECTORY_ENTRY[name] for name in
               ("IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT")]


def text(raw):
    """Bytes as the tool's JSON writes them: each byte the Latin-1 character."""
    return raw.decode("latin-1") if raw is not None else None


def string_table_name(data, pe, name):
    """A section's long name, "/N": the string at offset N of the COFF
    string table (after the symbols), or None when the file has none."""
    if not name.startswith("/") or not name[1:].isdigit():
        return None
    header = pe.FILE_HEADER
    start = header.PointerToSymbolTable + header.NumberOfSymbols * 18 + int(name[1:])
    if header.PointerToSymbolTable == 0 or start >= len(data):
        return None
    end = data.find(b"\0", start)
    return text(data[start:end if end >= 0 else len(data)])


def thunks(imports):
    return [{"ordinal": i.ordinal} if i.import_by_ordinal else {"name": text(i.name), "hint": i.hint}
            for i in imports]


def pefile_reading(path):
    """What pefile reads of path, in the dump's shape, and the file's bytes
    for the rows of KNOWN."""
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=DIRECTORIES)
    reading = {
        "sections": [{"name": text(s.Name.rstrip(b"\0")), "address": s.VirtualAddress,
                      "virtual_size": s.Misc_VirtualSize, "raw_size": s.SizeOfRawData,
                      "raw_offset": s.PointerToRawData} for s in pe.sections],
        "imports": [{"dll": text(e.dll), "address_table": e.struct.FirstThunk, "thunks": thunks(e.imports)}
                    for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])],
        "delay_imports": [{"dll": text(e.dll), "thunks": thunks(e.imports)}
                          for e in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])],
    }
    functions, names = {}, []
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    for symbol in exports.symbols if exports else []:
        if symbol.address:
            functions[symbol.ordinal] = {"ordinal": symbol.ordinal, "address": symbol.address,
                                         "forwarder": text(symbol.forwarder)}
        if symbol.name is not None:
            names.append([text(symbol.name), symbol.ordinal])
    reading["exports"] = {"present": exports is not None, "functions": sorted(functions.values(),
                                                                           key=lambda f: f["ordinal"]),
                          "names": sorted(names)}
    return reading, data, pe


@dataclass
class Known:
    """A difference where the tool is right: what differs (the part of the
    reading), why pefile is wrong there, and the test of the claim on the
    bytes: applies(tool's value, pefile's value, data, pe)."""
    part: str
    why: str
    applies: Callable


def long_section_names(tool, other, data, pe):
    if len(tool) != len(other):
        return False
    for mine, theirs in zip(tool, other):
        if mine == theirs:
            continue
        if {k: v for k, v in mine.items() if k != "name"} != {k: v for k, v in theirs.items() if k != "name"}:
            return False
        if string_table_name(data, pe, theirs["name"]) != mine["name"]:
            return False
    return True


def sixty_four_bits(error, _, data, pe):
    return error.startswith("a 64-bit (PE32+) image") and pe.OPTIONAL_HEADER.Magic == 0x20B


KNOWN = [
    Known("image", "a 64-bit (PE32+) image: the tool refuses it by design (tesmo.dll is for 32-bit processes), "
          "pefile reads it", sixty_four_bits),
    Known("sections", "a name longer than eight bytes is \"/N\" in the section table, the string at N of the COFF "
          "string table (as GNU ld writes .debug_info and the rest): the tool reads it there, pefile keeps the \"/N\"",
          long_section_names),
]


def forwarder_at_raw_end(data):
    """forwarder.dll with its export section's raw data ending right after its
    last forwarder string, "ntdll.NtWaitForKeyedEvent", without its NUL (and
    that export's name taken from the string's end): in memory the section
    goes on, zero-filled, and the loader reads both strings ended there."""
    pe = pefile.PE(data=bytes(data))
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]]
    exports = pe.DIRECTORY_ENTRY_EXPORT
    last = max((s for s in exports.symbols if s.forwarder), key=lambda s: s.address)
    end = last.address + len(last.forwarder)
    section = pe.get_section_by_rva(last.address)
    names = pe.get_offset_from_rva(exports.struct.AddressOfNames)
    for i in range(exports.struct.NumberOfNames):
        (rva,) = struct.unpack_from("<I", data, names + 4 * i)
        if pe.get_string_at_rva(rva) == last.name:
            struct.pack_into("<I", data, names + 4 * i, last.address + last.forwarder.index(b".") + 1)
    struct.pack_into("<I", data, section.get_file_offset() + 16, end - section.VirtualAddress)
    struct.pack_into("<I", data, directory.get_file_offset() + 4, end - directory.VirtualAddress)
    assert end - section.VirtualAddress < section.Misc_VirtualSize
    return data


def name_table_at_raw_end(data):
    """minimal.dll with its ntdll.dll name table moved to the end of .rdata's
    raw data, whose virtual size is made to reach further: the table's zero
    entry is the loader's zero fill, not in the file."""
    pe = pefile.PE(data=bytes(data))
    entry = pe.DIRECTORY_ENTRY_IMPORT[0]
    size = 4 * len(entry.imports)
    rdata = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".rdata")
    table = pe.get_offset_from_rva(entry.struct.OriginalFirstThunk)
    place = rdata.PointerToRawData + rdata.SizeOfRawData - size
    data[place:place + size] = data[table:table + size]
    struct.pack_into("<I", data, rdata.get_file_offset() + 8, rdata.SizeOfRawData + 0x200)
    struct.pack_into("<I", data, entry.struct.get_file_offset(), rdata.VirtualAddress + rdata.SizeOfRawData - size)
    return data


@dataclass
class Crafted:
    """An image made from a fixture (file) by make(its bytes)."""
    name: str
    file: str
    make: Callable


CRAFTED = [
    Crafted("forwarder_at_raw_end.dll", "forwarder.dll", forwarder_at_raw_end),
    Crafted("name_table_at_raw_end.dll", "minimal.dll", name_table_at_raw_end),
]


def compare(dumped):
    """The differences of one image: [(part, tool's, pefile's, known row or None)]."""
    path = dumped["path"]
    try:
        reading, data, pe = pefile_reading(path)
    except pefile.PEFormatError as error:
        if "error" in dumped:
            return []
        return [("image", "read", f"pefile: {error}", None)]
    if "error" in dumped:
        known = next((k for k in KNOWN if k.part == "image" and k.applies(dumped["error"], None, data, pe)), None)
        return [("image", dumped["error"], "read by pefile", known)]
    differences = []
    for part in ("sections", "imports", "delay_imports"):
        if dumped[part] != reading[part]:
            known = next((k for k in KNOWN if k.part == part and k.applies(dumped[part], reading[part], data, pe)),
                         None)
            differences.append((part, dumped[part], reading[part], known))
    mine = dict(dumped["exports"])
    mine.pop("complete")
    mine["names"] = sorted(mine["names"])
    if mine != reading["exports"]:
        known = next((k for k in KNOWN if k.part == "exports" and k.applies(mine, reading["exports"], data, pe)),
                     None)
        differences.append(("exports", mine, reading["exports"], known))
    return differences


def first_difference(mine, theirs):
    """Where two readings part, in short."""
    if isinstance(mine, list) and isinstance(theirs, list):
        for i, (a, b) in enumerate(zip(mine, theirs)):
            if a != b:
                return f"[{i}] " + first_difference(a, b)
        return f"{len(mine)} entries, pefile {len(theirs)}"
    if isinstance(mine, dict) and isinstance(theirs, dict):
        for key in sorted(set(mine) | set(theirs)):
            if mine.get(key) != theirs.get(key):
                return f"{key}: " + first_difference(mine.get(key), theirs.get(key))
    return f"tool {json.dumps(mine)[:200]}, pefile {json.dumps(theirs)[:200]}"


def images(folder):
    return sorted(os.path.join(root, name) for root, _, files in os.walk(folder) for name in files
                  if name.lower().endswith((".dll", ".exe", ".drv", ".sys", ".ocx", ".acm", ".cpl", ".tlb", ".ax",
                                            ".ds", ".com", ".msstyles", ".vxd", ".ime")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--fixtures", nargs="+", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    paths = [p for folder in args.fixtures for p in images(folder)]
    fixtures = len(paths)
    wine = sorted(os.path.join(args.wine, name) for name in os.listdir(args.wine)
                  if os.path.isfile(os.path.join(args.wine, name)))
    paths += wine
    os.makedirs(args.work, exist_ok=True)
    for crafted in CRAFTED:
        source = next(p for p in paths if os.path.basename(p) == crafted.file)
        with open(source, "rb") as f:
            data = crafted.make(bytearray(f.read()))
        paths.append(os.path.join(args.work, crafted.name))
        with open(paths[-1], "wb") as f:
            f.write(data)
    dumped = []
    for start in range(0, len(paths), 200):
        output = subprocess.run([args.dump] + paths[start:start + 200], check=True, capture_output=True).stdout
        dumped += [json.loads(line) for line in output.decode("ascii").splitlines()]
    if len(dumped) != len(paths):
        print(f"FAIL: {len(paths)} images, {len(dumped)} dumped")
        return 1
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(compare, dumped, chunksize=8))
    counted = {"sections": 0, "imports": 0, "delay-loads": 0, "exports": 0, "forwarders": 0}
    for entry in dumped:
        if "error" in entry:
            continue
        counted["sections"] += len(entry["sections"])
        counted["imports"] += sum(len(d["thunks"]) for d in entry["imports"])
        counted["delay-loads"] += sum(len(d["thunks"]) for d in entry["delay_imports"])
        counted["exports"] += len(entry["exports"]["functions"])
        counted["forwarders"] += sum(1 for f in entry["exports"]["functions"] if f["forwarder"] is not None)
    failures, known = 0, {}
    for entry, differences in zip(dumped, results):
        for part, mine, theirs, row in differences:
            if row is not None:
                known[row.why] = known.get(row.why, 0) + 1
                continue
            failures += 1
            if failures <= 30:
                print(f"FAIL {entry['path']}: {part}: {first_difference(mine, theirs)}")
    refused = sum(1 for entry in dumped if "error" in entry)
    print(f"{fixtures} fixtures, {len(wine)} of Wine's images and {len(CRAFTED)} made here compared ({refused} refused by the tool), "
          + ", ".join(f"{count} {what}" for what, count in counted.items())
          + f": {failures} unexplained differences")
    for why, count in known.items():
        print(f"known, {count} images: {why}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
