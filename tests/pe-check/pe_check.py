#!/usr/bin/env python3
"""Checks a built Glyphmill.8be: a DLL of the expected architecture that
exports exactly PluginMain, imports only system DLLs, and carries the
generated resources byte for byte.

    pe_check.py MODULE RESOURCES_DIR RESOURCE_DESCRIPTION [--self-test]

RESOURCES_DIR holds the generated pipl.bin and aete.bin; the string table is
rebuilt from RESOURCE_DESCRIPTION with the resource generator next to it.
--self-test also checks that damaged copies of MODULE are rejected.
"""

import struct
import sys
import tomllib
from pathlib import Path

ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "comdlg32.dll", "msvcrt.dll"}
REQUIRED_IMPORTS = {"kernel32.dll", "user32.dll", "comdlg32.dll"}
RT_STRING = 6
LANGUAGE = 1033


class PEError(Exception):
    pass


class PE:
    """The few parts of a PE file that the check reads."""

    def __init__(self, data: bytes):
        self.data = data
        if data[:2] != b"MZ":
            raise PEError("not an MZ executable")
        pe_offset = self.u32(0x3C)
        if data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise PEError("no PE signature")
        coff = pe_offset + 4
        self.machine, section_count = struct.unpack_from("<HH", data, coff)
        optional_size, self.characteristics = struct.unpack_from("<HH", data, coff + 16)
        optional = coff + 20
        self.magic = self.u16(optional)
        if self.magic == 0x10B:
            directories = optional + 96
        elif self.magic == 0x20B:
            directories = optional + 112
        else:
            raise PEError(f"unknown optional header magic 0x{self.magic:x}")
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(section_count):
            name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), vaddr, max(vsize, rsize), raddr, rsize))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        for _, vaddr, size, raddr, rsize in self.sections:
            if vaddr <= rva < vaddr + size:
                if rva - vaddr >= rsize:
                    raise PEError(f"RVA 0x{rva:x} lies in uninitialised data")
                return raddr + rva - vaddr
        raise PEError(f"RVA 0x{rva:x} is in no section")

    def cstring(self, rva):
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("latin-1")

    def exports(self):
        rva, size = self.directories[0]
        if size == 0:
            return []
        base = self.offset(rva)
        function_count, name_count, _, names_rva = struct.unpack_from("<IIII", self.data, base + 20)
        names = [self.cstring(self.u32(self.offset(names_rva) + 4 * i)) for i in range(name_count)]
        return names, function_count

    def imports(self):
        rva, size = self.directories[1]
        dlls = []
        if size == 0:
            return dlls
        entry = self.offset(rva)
        while True:
            fields = struct.unpack_from("<IIIII", self.data, entry)
            if fields == (0, 0, 0, 0, 0):
                return dlls
            dlls.append(self.cstring(fields[3]))
            entry += 20

    def resources(self):
        """{(type, name, language): bytes}; string types and names as str."""
        rva, size = self.directories[2]
        if size == 0:
            return {}
        root = self.offset(rva)
        found = {}

        def label(entry_name):
            if entry_name & 0x80000000:
                at = root + (entry_name & 0x7FFFFFFF)
                length = self.u16(at)
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return entry_name

        def walk(directory, path):
            named, numbered = struct.unpack_from("<HH", self.data, root + directory + 12)
            for i in range(named + numbered):
                entry_name, target = struct.unpack_from("<II", self.data, root + directory + 16 + 8 * i)
                key = path + (label(entry_name),)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, key)
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, root + target)
                    start = self.offset(data_rva)
                    found[key] = self.data[start:start + data_size]

        walk(0, ())
        return found


def string_blocks(strings):
    """The RT_STRING blocks Windows keeps: 16 counted UTF-16 strings each."""
    blocks = {}
    for ident in sorted(strings):
        blocks.setdefault(ident // 16 + 1, [b""] * 16)[ident % 16] = strings[ident]
    out = {}
    for block, texts in blocks.items():
        raw = b""
        for text in texts:
            encoded = text.decode("cp1252").encode("utf-16-le")
            raw += struct.pack("<H", len(encoded) // 2) + encoded
        out[block] = raw
    return out


def pipl_entry_keys(pipl):
    keys = []
    count = struct.unpack_from("<I", pipl, 6)[0]
    at = 10
    for _ in range(count):
        key = pipl[at + 4:at + 8][::-1].decode("latin-1")
        length = struct.unpack_from("<I", pipl, at + 12)[0]
        keys.append(key)
        at += 16 + length
    return keys


def check(data, expected):
    """A list of problems; empty when the module is as it must be."""
    problems = []
    try:
        pe = PE(data)
    except (PEError, struct.error, ValueError, IndexError) as error:
        return [f"not a readable PE file: {error}"]

    wide = pe.magic == 0x20B
    if wide:
        if pe.machine != 0x8664:
            problems.append(f"PE32+ for machine 0x{pe.machine:x}, not x86-64")
    elif pe.machine != 0x14C:
        problems.append(f"PE32 for machine 0x{pe.machine:x}, not i386")
    if not pe.characteristics & 0x2000:
        problems.append("not a DLL")

    try:
        names, function_count = pe.exports()
        if names != ["PluginMain"] or function_count != 1:
            problems.append(f"exports {names} ({function_count} functions), not exactly PluginMain")
    except (PEError, ValueError, TypeError, struct.error) as error:
        problems.append(f"export table unreadable: {error}")

    try:
        dlls = {name.lower() for name in pe.imports()}
        if dlls - ALLOWED_IMPORTS:
            problems.append(f"imports non-system DLLs: {sorted(dlls - ALLOWED_IMPORTS)}")
        if REQUIRED_IMPORTS - dlls:
            problems.append(f"does not import {sorted(REQUIRED_IMPORTS - dlls)}")
    except (PEError, ValueError, struct.error) as error:
        problems.append(f"import table unreadable: {error}")

    try:
        resources = pe.resources()
    except (PEError, ValueError, struct.error) as error:
        return problems + [f"resources unreadable: {error}"]
    wanted = {("PIPL", 16000, LANGUAGE): expected["pipl"], ("AETE", 16000, LANGUAGE): expected["aete"]}
    for block, raw in expected["string_blocks"].items():
        wanted[(RT_STRING, block, LANGUAGE)] = raw
    for key, raw in wanted.items():
        if key not in resources:
            problems.append(f"resource {key} missing")
        elif resources[key] != raw:
            problems.append(f"resource {key} differs from the generated one "
                            f"({len(resources[key])} bytes, expected {len(raw)})")
    extra = sorted(map(str, set(resources) - set(wanted)))
    if extra:
        problems.append(f"unexpected resources: {extra}")

    pipl = resources.get(("PIPL", 16000, LANGUAGE))
    if pipl:
        entry_key = "8664" if wide else "wx86"
        try:
            keys = pipl_entry_keys(pipl)
            if entry_key not in keys or ({"wx86", "8664"} - {entry_key}) & set(keys):
                problems.append(f"property list keys {keys}: the entry must be named under '{entry_key}'")
        except (struct.error, UnicodeDecodeError) as error:
            problems.append(f"property list unreadable: {error}")
    return problems


def damaged_copies(data):
    """Copies of a good module with one fault each, which check() must reject."""
    pe = PE(data)
    resources_rva = pe.directories[2][0]
    pipl = pe.resources()[("PIPL", 16000, LANGUAGE)]
    at = data.index(pipl, pe.offset(resources_rva))
    changed_resource = bytearray(data)
    changed_resource[at + 20] ^= 0x01
    export_name = data.index(b"PluginMain\0", pe.offset(pe.directories[0][0]))
    renamed_export = bytearray(data)
    renamed_export[export_name:export_name + 10] = b"_PluginMai"
    import_name = data.lower().index(b"user32.dll\0")
    other_import = bytearray(data)
    other_import[import_name:import_name + 10] = b"uxer32.dll"
    return {"a changed property list byte": bytes(changed_resource),
            "a decorated export name": bytes(renamed_export),
            "an import of another DLL": bytes(other_import),
            "a truncated file": data[:len(data) // 3]}


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    module, resources_dir, description = map(Path, args)
    sys.path.insert(0, str(description.parent))
    import GenerateResources  # the generator of the resources under check

    with open(description, "rb") as source:
        strings = GenerateResources.build_strings(tomllib.load(source))
    expected = {"pipl": (resources_dir / "pipl.bin").read_bytes(),
                "aete": (resources_dir / "aete.bin").read_bytes(),
                "string_blocks": string_blocks(strings)}
    data = module.read_bytes()
    problems = check(data, expected)
    for problem in problems:
        print(f"{module}: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"{module}: PE{'32+' if PE(data).magic == 0x20B else '32'} DLL, exports PluginMain only, "
          f"imports {sorted(PE(data).imports())}, resources as generated")

    if "--self-test" in argv:
        for fault, copy in damaged_copies(data).items():
            if not check(copy, expected):
                print(f"self-test: a module with {fault} was not rejected", file=sys.stderr)
                return 1
        print("self-test: every damaged copy was rejected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
