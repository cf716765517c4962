#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""tesmo.lib, the import library for MSVC-style linkers, read member by member.

A stdcall caller compiled by MSVC references _Name@N (and __imp__Name@N for a
dllimport call); each must resolve to an import of Name, undecorated, from
tesmo.dll, where Name is one of the module's exports.

Usage: import_library_test.py PATH/TO/tesmo.lib PATH/TO/tesmo.dll
"""
import struct
import sys
import unittest

import pefile

LIBRARY = None
IMAGE = None

IMAGE_FILE_MACHINE_I386 = 0x14C
IMPORT_CODE = 0
IMPORT_NAME_UNDECORATE = 3

# What a stdcall caller references (the name and its argument bytes), and the
# export it must reach.
CALLER_SYMBOLS = {
    "_NtCreateKeyedEvent@16": "NtCreateKeyedEvent",
    "_NtOpenKeyedEvent@12": "NtOpenKeyedEvent",
    "_NtReleaseKeyedEvent@16": "NtReleaseKeyedEvent",
    "_NtWaitForKeyedEvent@16": "NtWaitForKeyedEvent",
}


def archive_members(data):
    """(name, body) of each member of an ar archive."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an archive")
    offset = 8
    while offset + 60 <= len(data):
        header = data[offset:offset + 60]
        if header[58:60] != b"`\n":
            raise ValueError("bad member header at %d" % offset)
        name = header[0:16].decode().rstrip()
        size = int(header[48:58].decode())
        yield name, data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size & 1)


def short_import(body):
    """The fields of a short import member, or None for any other member."""
    if len(body) < 20:
        return None
    sig1, sig2, _version, machine, _stamp, size, _hint, kinds = struct.unpack("<HHHHIIHH", body[:20])
    if (sig1, sig2) != (0, 0xFFFF):
        return None
    symbol, dll = body[20:20 + size].split(b"\0")[:2]
    return {"machine": machine, "type": kinds & 3, "name_type": (kinds >> 2) & 7,
            "symbol": symbol.decode(), "dll": dll.decode()}


def first_linker_member_symbols(body):
    """The symbol names of the archive's first linker member ("/")."""
    count = struct.unpack(">I", body[:4])[0]
    names = body[4 + 4 * count:].split(b"\0")[:count]
    return {n.decode("latin-1") for n in names}


def undecorate(symbol):
    """The import name IMPORT_NAME_UNDECORATE gives: no prefix, nothing from the first @."""
    return symbol.lstrip("_?@").split("@")[0]


class ImportLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(LIBRARY, "rb") as f:
            cls.members = list(archive_members(f.read()))
        cls.imports = [i for i in (short_import(body) for _, body in cls.members) if i is not None]
        cls.exports = {s.name.decode() for s in pefile.PE(IMAGE).DIRECTORY_ENTRY_EXPORT.symbols}

    def test_is_an_archive_with_a_symbol_index(self):
        self.assertEqual(self.members[0][0], "/")

    def test_one_code_import_from_tesmo_dll_per_function(self):
        self.assertEqual(sorted(i["symbol"] for i in self.imports), sorted(CALLER_SYMBOLS))
        for entry in self.imports:
            with self.subTest(entry["symbol"]):
                self.assertEqual(entry["machine"], IMAGE_FILE_MACHINE_I386)
                self.assertEqual(entry["dll"], "tesmo.dll")
                self.assertEqual(entry["type"], IMPORT_CODE)
                self.assertEqual(entry["name_type"], IMPORT_NAME_UNDECORATE, "imported by its bare name")

    def test_each_import_names_an_export_of_the_module(self):
        names = {undecorate(i["symbol"]) for i in self.imports}
        self.assertEqual(names, set(CALLER_SYMBOLS.values()))
        self.assertEqual(names, self.exports)

    def test_the_index_offers_what_callers_reference(self):
        symbols = first_linker_member_symbols(self.members[0][1])
        for symbol in CALLER_SYMBOLS:
            with self.subTest(symbol):
                self.assertIn(symbol, symbols, "a direct call")
                self.assertIn("__imp_" + symbol, symbols, "a dllimport call")
        self.assertFalse({s for s in symbols if "KeyedEvent" in s} - set(CALLER_SYMBOLS)
                         - {"__imp_" + s for s in CALLER_SYMBOLS}, "nothing else by those names")


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    IMAGE = sys.argv.pop(1)
    unittest.main(verbosity=2)
