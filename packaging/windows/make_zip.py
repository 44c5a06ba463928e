#!/usr/bin/env python3
"""Writes a zip the same way every time:

    make_zip.py ZIP FOLDER_IN_ZIP NAME=SOURCE...

Each NAME=SOURCE puts the file SOURCE into the zip as FOLDER_IN_ZIP/NAME.
Entries are sorted by name and stamped with SOURCE_DATE_EPOCH (UTC; not
before 1980, which zip cannot hold); names ending in .txt get Windows line
ends. Nothing of the machine (owner, file times, order on disk) reaches the
archive, so the same inputs give the same bytes.
"""

import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) < 4 or any("=" not in item for item in argv[3:]):
        print(__doc__, file=sys.stderr)
        return 2
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # 1980-01-01 at the earliest
    folder = argv[2].strip("/")
    entries = sorted(item.split("=", 1) for item in argv[3:])
    names = [name for name, _ in entries]
    if len(set(names)) != len(names):
        print("make_zip.py: a name is given twice", file=sys.stderr)
        return 2
    temporary = argv[1] + ".part"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, source in entries:
            with open(source, "rb") as handle:
                data = handle.read()
            if name.endswith(".txt"):
                data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            info = zipfile.ZipInfo(f"{folder}/{name}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            mode = 0o755 if name.endswith((".exe", ".8be")) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            archive.writestr(info, data, compresslevel=9)
    os.replace(temporary, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
