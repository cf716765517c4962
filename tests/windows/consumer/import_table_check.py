#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A client linked with tesmo's import library before ntdll's, read from its
import table: the keyed-event functions it calls come from tesmo.dll, and the
client's other ntdll imports stay with ntdll.dll. A client imports only the
functions it calls, so the check is told which those are.

Usage: import_table_check.py PATH/TO/client.exe [--calls NAME,...] NTDLL_FUNCTION...
--calls: the keyed-event functions the client calls (default: all four).
"""
import sys
import unittest

import pefile

PROGRAM = None
NTDLL_FUNCTIONS = None
KEYED_EVENT_FUNCTIONS = {"NtCreateKeyedEvent", "NtOpenKeyedEvent", "NtReleaseKeyedEvent", "NtWaitForKeyedEvent"}
CALLED = KEYED_EVENT_FUNCTIONS


class ImportTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pe = pefile.PE(PROGRAM)
        cls.imports = {}
        for entry in pe.DIRECTORY_ENTRY_IMPORT:
            names = {i.name.decode() if i.name else "#%d" % i.ordinal for i in entry.imports}
            cls.imports.setdefault(entry.dll.decode().lower(), set()).update(names)

    def test_the_called_come_from_tesmo_by_name(self):
        self.assertEqual(self.imports.get("tesmo.dll"), CALLED)

    def test_ntdll_keeps_its_own_and_gives_none_of_the_four(self):
        self.assertEqual(self.imports.get("ntdll.dll"), NTDLL_FUNCTIONS)

    def test_no_other_module_gives_any_of_the_four(self):
        for dll, names in sorted(self.imports.items()):
            given = names & KEYED_EVENT_FUNCTIONS
            if dll != "tesmo.dll" and given:
                self.fail("%s gives %s" % (dll, ", ".join(sorted(given))))


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    arguments = sys.argv[2:]
    if arguments[:1] == ["--calls"]:
        CALLED = set(arguments[1].split(","))
        arguments = arguments[2:]
    NTDLL_FUNCTIONS = set(arguments)
    del sys.argv[1:]
    unittest.main(verbosity=2)
