#!/usr/bin/env python3
"""Writes a Debian changelog made from CHANGELOG.md.

    changelog.py CHANGELOG.md PACKAGE MAINTAINER VERSION=EPOCH...

Every "## VERSION" section of CHANGELOG.md becomes one entry, newest first,
dated by the Unix time given for its version: its paragraphs become items,
each "### Capability" an item with its bullets under it."""
import re
import sys
import textwrap
import time


def sections(text):
    current = None
    for line in text.splitlines():
        heading = re.match(r"## (\d+\.\d+\.\d+)\s*$", line)
        if heading:
            current = [heading.group(1), []]
            yield current
        elif line.startswith("## "):
            current = None
        elif current is not None:
            current[1].append(line)


def items(lines):
    """(depth, text) for each paragraph, capability and bullet of a section."""
    result, paragraph, depth = [], [], 0

    def flush():
        if paragraph:
            result.append((depth, " ".join(part.strip() for part in paragraph)))
            paragraph.clear()

    for line in lines:
        if line.startswith("### "):
            flush()
            result.append((0, line[4:].strip()))
            depth = 1
        elif not line.strip():
            flush()
        elif line.startswith("- "):
            flush()
            paragraph.append(line[2:])
        else:
            paragraph.append(line)
    flush()
    return result


def main():
    source, package, maintainer = sys.argv[1:4]
    dates = dict(argument.split("=", 1) for argument in sys.argv[4:])
    out = []
    for version, lines in list(sections(open(source, encoding="utf-8").read())):
        if version not in dates:
            sys.exit(f"changelog.py: no date given for version {version}")
        out.append(f"{package} ({version}) unstable; urgency=medium\n")
        for depth, text in items(lines):
            text = text.replace("`", "")
            lead = "  * " if depth == 0 else "    - "
            wrapped = textwrap.wrap(text, 78, initial_indent=lead, subsequent_indent=" " * len(lead),
                                    break_on_hyphens=False, break_long_words=False)
            out.append("\n".join(wrapped))
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(int(dates[version])))
        out.append(f"\n -- {maintainer}  {date}\n")
    sys.stdout.write("\n".join(out))


main()
