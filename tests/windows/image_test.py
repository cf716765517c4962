#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Facts of the built tesmo.dll, read from the file itself.

Usage: image_test.py [--checked | --program] PATH/TO/tesmo.dll

--checked: the checked build; only its instruction set is audited (its other
facts differ from the shipped module's on purpose), and its traps are allowed.
--program: a program that ships beside the module (the example client); only
its instruction set is audited: it must run where the module runs.
The disassembler is i686-w64-mingw32-objdump, or $TESMO_OBJDUMP.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

import pefile

IMAGE = None
CHECKED = False
PROGRAM = False

KERNEL32_IMPORTS = {
    "CreateEventW", "SetEvent", "WaitForSingleObjectEx", "WaitForSingleObject", "CloseHandle",
    "TlsAlloc", "TlsGetValue", "TlsSetValue", "TlsFree",
    "InitializeCriticalSectionAndSpinCount", "DeleteCriticalSection", "EnterCriticalSection", "LeaveCriticalSection",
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

    def test_version_resource_is_one_release_version(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS))
        self.assertEqual(fixed.FileFlags & fixed.FileFlagsMask, 0, "a release build")
        strings = {}
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings.get("OriginalFilename"), "tesmo.dll")
        dotted = "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                                  fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
        self.assertEqual(strings.get("FileVersion"), dotted)
        self.assertEqual(strings.get("ProductVersion"), dotted)
        self.assertIn("MIT License", strings.get("LegalCopyright", ""))

    def test_image_version_is_the_formats_not_the_releases(self):
        h = self.pe.OPTIONAL_HEADER
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((h.MajorImageVersion, h.MinorImageVersion), (1, 0))
        self.assertGreaterEqual(fixed.FileVersionMS, 0x00010001, "a release after 1.0 keeps image version 1.0")

    def test_entry_point_is_the_modules_own(self):
        entry = self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        text = next(s for s in self.pe.sections if s.Name.startswith(b".text"))
        self.assertTrue(text.contains_rva(entry))


# Every instruction of the i486 (Intel syntax, as objdump names them): the
# i386's integer and system instructions, the i486's own (BSWAP, CMPXCHG,
# XADD, INVD, WBINVD, INVLPG), and the 387's floating point, which the i486DX
# has on chip and Windows emulates on an i486SX; objdump reads WAIT before
# FNSTSW, FNSTCW, FNSTENV, FNSAVE, FNCLEX and FNINIT as one instruction
# (fstsw ...), which they are on the 80387 and the i486 too. Anything else (CMOV, FCMOV,
# FCOMI, CPUID, RDTSC, CMPXCHG8B, SYSENTER, the long NOP, MMX, SSE, ...) is
# newer, and faults on the processors NT 4.0 and Windows 2000 run on.
I486_INSTRUCTIONS = set("""
    aaa aad aam aas adc add and arpl bound bsf bsr bt btc btr bts call cbw cwde cwd cdq clc cld cli
    clts cmc cmp cmps cmpsb cmpsw cmpsd daa das dec div enter hlt idiv imul in inc ins insb insw insd
    int int3 into iret iretd ja jae jb jbe je jg jge jl jle jne jno jnp jns jo jp js jcxz jecxz jmp
    lahf lar lds lea leave les lfs lgdt lgs lidt lldt lmsw lods lodsb lodsw lodsd loop loope loopne
    lsl lss ltr mov movs movsb movsw movsd movsx movzx mul neg nop not or out outs outsb outsw outsd
    pop popa popad popf popfd push pusha pushad pushf pushfd rcl rcr ret retf rol ror sahf sal sar
    sbb scas scasb scasw scasd seta setae setb setbe sete setg setge setl setle setne setno setnp
    setns seto setp sets sgdt shl shld shr shrd sidt sldt smsw stc std sti stos stosb stosw stosd str
    sub test verr verw fwait xchg xlat xlatb xor
    bswap cmpxchg xadd invd wbinvd invlpg
    f2xm1 fabs fadd faddp fbld fbstp fchs fnclex fcom fcomp fcompp fcos fdecstp fdiv fdivp fdivr
    fdivrp ffree fiadd ficom ficomp fidiv fidivr fild fimul fincstp fninit fist fistp fisub fisubr
    fld fld1 fldcw fldenv fldl2e fldl2t fldlg2 fldln2 fldpi fldz fmul fmulp fnop fpatan fprem fprem1
    fptan frndint frstor fnsave fscale fsin fsincos fsqrt fst fnstcw fnstenv fstp fnstsw fsub fsubp
    fsubr fsubrp ftst fucom fucomp fucompp fxam fxch fxtract fyl2x fyl2xp1
    fstsw fstcw fstenv fsave fclex finit
""".split())
# Prefixes of the i486 (MPX's bnd and CET's notrack are not among them).
I486_PREFIXES = {"lock", "rep", "repz", "repe", "repnz", "repne", "data16", "addr16",
                 "cs", "ds", "es", "ss", "fs", "gs"}
# The trap of the checked build's queue checks: an undefined opcode on every
# processor, which raises the invalid-opcode fault it is there to raise.
CHECKED_TRAP = "ud2"
# MMX, SSE and AVX registers (an SSE movsd shares its name with the string move).
VECTOR_REGISTER = re.compile(r"\b[xyz]?mm\d+\b")
# What GNU ld puts at the end of .text for a PE image: the constructor and
# destructor lists, each -1, its entries, then 0. Data, not code. The module's
# are empty; a program's may hold entries.
LIST_START = b"\xff\xff\xff\xff"
LIST_END = b"\x00\x00\x00\x00"
EMPTY_CONSTRUCTOR_LISTS = (LIST_START + LIST_END) * 2


def code_length(data):
    """The length of .text's code: all of it but the two lists at its end."""
    if not PROGRAM:
        if not data.endswith(EMPTY_CONSTRUCTOR_LISTS):
            raise AssertionError(".text does not end with the two empty constructor lists")
        return len(data) - len(EMPTY_CONSTRUCTOR_LISTS)
    end = len(data)
    for _ in range(2):
        if data[end - 4:end] != LIST_END:
            raise AssertionError(".text does not end with the constructor lists")
        end -= 4
        while data[end - 4:end] != LIST_START:
            end -= 4
            if end < 4 or data[end:end + 4] == LIST_END:
                raise AssertionError(".text does not end with the constructor lists")
        end -= 4
    return end


def text_section(pe):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")


def disassemble_code(pe):
    """(address, bytes, mnemonic, operands) of each instruction of .text, up to the constructor lists."""
    text = text_section(pe)
    data = text.get_data()[:text.Misc_VirtualSize]
    length = code_length(data)
    start = pe.OPTIONAL_HEADER.ImageBase + text.VirtualAddress
    objdump = os.environ.get("TESMO_OBJDUMP") or shutil.which("i686-w64-mingw32-objdump")
    if objdump is None:
        raise AssertionError("no i686-w64-mingw32-objdump (binutils-mingw-w64-i686)")
    listing = subprocess.run(
        [objdump, "-d", "-M", "intel", "-j", ".text", "--start-address=%#x" % start,
         "--stop-address=%#x" % (start + length), IMAGE],
        check=True, capture_output=True, text=True).stdout
    instructions = []
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) < 3 or not re.fullmatch(r"\s*[0-9a-f]+:", fields[0]):
            continue  # headings, and the second line of a long instruction's bytes
        words = fields[2].split(None, 1)
        prefixes = []
        while len(words) > 1 and words[0] in I486_PREFIXES:
            prefixes.append(words[0])
            words = words[1].split(None, 1)
        mnemonic = words[0] if words else ""
        operands = words[1].strip() if len(words) > 1 else ""
        instructions.append((int(fields[0].strip(" :"), 16), fields[1].strip(), prefixes, mnemonic, operands))
    return instructions


class InstructionSetTest(unittest.TestCase):
    """The code runs on an i486: NT 4.0's minimum processor, and below Windows 2000's."""

    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(IMAGE)
        cls.instructions = disassemble_code(cls.pe)

    def test_disassembles_the_code_of_text(self):
        # The module's code is more than its entry point; a program's may be
        # a few dozen instructions.
        self.assertGreater(len(self.instructions), 10 if PROGRAM else 100)
        entry = self.pe.OPTIONAL_HEADER.ImageBase + self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        self.assertIn(entry, {address for address, *_ in self.instructions}, "the entry point starts an instruction")

    def test_no_instruction_newer_than_the_i486(self):
        allowed = I486_INSTRUCTIONS | ({CHECKED_TRAP} if CHECKED else set())
        newer = ["%#x: %s %s %s" % (address, " ".join(prefixes), mnemonic, operands)
                 for address, _, prefixes, mnemonic, operands in self.instructions
                 if mnemonic not in allowed]
        self.assertEqual(newer, [])

    def test_no_long_nop(self):
        # 0F 1F, the Pentium Pro's multi-byte NOP; the i486 pads with 90 (and LEA).
        long_nops = ["%#x: %s" % (address, raw) for address, raw, _, mnemonic, operands in self.instructions
                     if (mnemonic == "nop" and operands) or re.match(r"(?:(?:66|f2|f3|2e|3e) )*0f 1f", raw)]
        self.assertEqual(long_nops, [])

    def test_no_mmx_sse_or_avx_register(self):
        vector = ["%#x: %s %s" % (address, mnemonic, operands) for address, _, _, mnemonic, operands in self.instructions
                  if VECTOR_REGISTER.search(operands)]
        self.assertEqual(vector, [])


if __name__ == "__main__":
    if sys.argv[1] in ("--checked", "--program"):
        CHECKED = sys.argv[1] == "--checked"
        PROGRAM = sys.argv.pop(1) == "--program"
        # Only the instruction set: the other facts are the shipped module's own.
        sys.argv[2:2] = ["InstructionSetTest"]
    IMAGE = sys.argv.pop(1)
    unittest.main(verbosity=2)
