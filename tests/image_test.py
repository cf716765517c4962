#!/usr/bin/python3
"""Facts of the built tesmo.dll, read from the file itself.

Usage: image_test.py PATH/TO/tesmo.dll
"""
import sys
import unittest

import pefile

IMAGE = None

KERNEL32_IMPORTS = {
    "CreateEventW", "SetEvent", "WaitForSingleObjectEx", "WaitForSingleObject", "CloseHandle",
    "TlsAlloc", "TlsGetValue", "TlsSetValue", "TlsFree",
    "InitializeCriticalSection", "DeleteCriticalSection", "EnterCriticalSection", "LeaveCriticalSection",
    "GetSystemTimeAsFileTime",
}

EXPORTS = [(1, "NtCreateKeyedEvent"), (2, "NtOpenKeyedEvent"), (3, "NtReleaseKeyedEvent"), (4, "NtWaitForKeyedEvent")]


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(IMAGE)

    def test_is_a_32_bit_x86_dll(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE)
        self.assertTrue(self.pe.FILE_HEADER.IMAGE_FILE_DLL)
        self.assertTrue(self.pe.FILE_HEADER.IMAGE_FILE_32BIT_MACHINE)

    def test_header_versions(self):
        h = self.pe.OPTIONAL_HEADER
        self.assertEqual((h.MajorOperatingSystemVersion, h.MinorOperatingSystemVersion), (4, 0))
        self.assertEqual((h.MajorSubsystemVersion, h.MinorSubsystemVersion), (4, 0))
        self.assertEqual((h.MajorImageVersion, h.MinorImageVersion), (1, 0))

    def test_relocatable_and_no_execute_compatible(self):
        h = self.pe.OPTIONAL_HEADER
        self.assertTrue(h.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        self.assertTrue(h.IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
        self.assertFalse(self.pe.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED)
        self.assertGreater(directory(self.pe, "IMAGE_DIRECTORY_ENTRY_BASERELOC").Size, 0)
        self.assertTrue(hasattr(self.pe, "DIRECTORY_ENTRY_BASERELOC"))

    def test_imports_only_the_kernel32_services_it_uses(self):
        imports = {entry.dll.decode().lower(): {i.name.decode() for i in entry.imports}
                   for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(set(imports), {"kernel32.dll"}, "no C runtime, libstdc++ or libgcc DLL, nothing else")
        self.assertEqual(imports["kernel32.dll"], KERNEL32_IMPORTS)
        self.assertEqual(directory(self.pe, "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT").Size, 0)

    def test_exports_exactly_the_four_functions(self):
        exports = self.pe.DIRECTORY_ENTRY_EXPORT
        self.assertEqual(self.pe.get_string_at_rva(exports.struct.Name), b"tesmo.dll")
        self.assertEqual(exports.struct.Base, 1)
        self.assertEqual(exports.struct.NumberOfFunctions, 4)
        self.assertEqual(exports.struct.NumberOfNames, 4)
        self.assertEqual([(s.ordinal, s.name.decode()) for s in exports.symbols], EXPORTS)
        self.assertTrue(all(s.forwarder is None for s in exports.symbols))

    def test_freestanding(self):
        self.assertEqual(directory(self.pe, "IMAGE_DIRECTORY_ENTRY_TLS").Size, 0, "no thread-local storage")
        self.assertEqual(directory(self.pe, "IMAGE_DIRECTORY_ENTRY_EXCEPTION").Size, 0, "no exception table")
        names = {s.Name.rstrip(b"\0").decode() for s in self.pe.sections}
        for unwanted in (".eh_fram", ".eh_frame", ".pdata", ".xdata", ".tls", ".CRT", ".gcc_except_table"):
            self.assertNotIn(unwanted, names)

    def test_carries_its_version_and_nothing_else_as_resources(self):
        self.assertGreater(directory(self.pe, "IMAGE_DIRECTORY_ENTRY_RESOURCE").Size, 0)
        types = [entry.id for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries]
        self.assertEqual(types, [pefile.RESOURCE_TYPE["RT_VERSION"]])

    def test_version_resource_agrees_with_the_image_version(self):
        h = self.pe.OPTIONAL_HEADER
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        version = ((h.MajorImageVersion << 16) | h.MinorImageVersion, 0)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), version)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), version)
        self.assertEqual(fixed.FileFlags & fixed.FileFlagsMask, 0, "a release build")
        strings = {}
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings.get("OriginalFilename"), "tesmo.dll")
        self.assertEqual(strings.get("FileVersion"), "%d.%d.0.0" % (h.MajorImageVersion, h.MinorImageVersion))

    def test_entry_point_is_the_modules_own(self):
        entry = self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        text = next(s for s in self.pe.sections if s.Name.startswith(b".text"))
        self.assertTrue(text.contains_rva(entry))


if __name__ == "__main__":
    IMAGE = sys.argv.pop(1)
    unittest.main(verbosity=2)
