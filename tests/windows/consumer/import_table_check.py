#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A client linked with tesmo's import library before ntdll's, read from its
import table: the four keyed-event functions come from tesmo.dll, and the
client's other ntdll imports stay with ntdll.dll.

Usage: import_table_check.py PATH/TO/client.exe NTDLL_FUNCTION...
"""
import sys
import unittest

import pefile

PROGRAM = None
NTDLL_FUNCTIONS = None
KEYED_EVENT_FUNCTIONS = {"NtCreateKeyedEvent", "NtOpenKeyedEvent", "NtReleaseKeyedEvent", "NtWaitForKeyedEvent"}


class ImportTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pe = pefile.PE(PROGRAM)
        cls.imports = {}
        for entry in pe.DIRECTORY_ENTRY_IMPORT:
            names = {i.name.decode() if i.name else "#%d" % i.ordinal for i in entry.imports}
            cls.imports.setdefault(entry.dll.decode().lower(), set()).update(names)

    def test_the_four_come_from_tesmo_by_name(self):
        self.assertEqual(self.imports.get("tesmo.dll"), KEYED_EVENT_FUNCTIONS)

    def test_ntdll_keeps_its_own_and_gives_none_of_the_four(self):
        self.assertEqual(self.imports.get("ntdll.dll"), NTDLL_FUNCTIONS)

    def test_no_other_module_gives_any_of_the_four(self):
        for dll, names in self.imports.items():
            if dll != "tesmo.dll":
                self.assertFalse(names & KEYED_EVENT_FUNCTIONS, dll)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    NTDLL_FUNCTIONS = set(sys.argv[2:])
    del sys.argv[1:]
    unittest.main(verbosity=2)
