#!/usr/bin/env python3
"""Prints a Windows program's version resource (VERSIONINFO):

    versioninfo.py FILE.exe

    fixed 0.1.0.0 0.1.0.0        (the file's and the product's version numbers)
    CompanyName=Korvane
    ProductVersion=0.1.0
    ...

Exits 1 when the file has no version resource. Reads the PE file with the
reader of tests/pe-check/pe_check.py.
"""

import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "pe-check"))
from pe_check import PE  # noqa: E402

RT_VERSION = 16


def align4(offset):
    return (offset + 3) & ~3


def node(data, at):
    """(key, value bytes, is text, children, end) of one version block."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = align4(value_at + value_size)
    while child < end:
        children.append(node(data, child))
        child = align4(children[-1][4])
    return key, value, kind == 1, children, end


def version_info(path):
    resources = PE(Path(path).read_bytes()).resources()
    blocks = [raw for (kind, _, _), raw in resources.items() if kind == RT_VERSION]
    if not blocks:
        return None
    key, fixed, _, children, _ = node(blocks[0], 0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        raise ValueError("not a VS_VERSION_INFO block")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key == "StringFileInfo":
            for _, _, _, entries, _ in tables:
                for name, value, _, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), strings


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    info = version_info(argv[1])
    if info is None:
        print(f"{argv[1]}: no version resource", file=sys.stderr)
        return 1
    file_version, product_version, strings = info
    print(f"fixed {file_version} {product_version}")
    for name in sorted(strings):
        print(f"{name}={strings[name]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
