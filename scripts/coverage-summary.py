#!/usr/bin/env python3
"""The summary that scripts/coverage.sh prints, from gcovr's JSON line data.

    coverage-summary.py COVERAGE.json UNREACHABLE.txt

Prints a Markdown table of the lines run per folder of the tree (the first
path component; a folder of the module or the host side that has no compiled
line shows as such), then every line of the module that no test ran: grouped
under the reason UNREACHABLE.txt gives for it, or listed as not explained.
Exits 1 when a module line that no test ran is not explained.

UNREACHABLE.txt: '#' starts a comment line. An entry is one or more lines
"FILE: TEXT" or "FILE: FROM ... TO" (a line whose code contains TEXT; or the
lines from one containing FROM through the next containing TO), followed by
the reason, indented. Code is matched without its indentation, so entries
survive lines moving; an entry that matches no line left unrun is reported
(a test now runs it, or the code changed), without failing: a line that only
a race reaches may run now and then.
"""
import json
import sys
from collections import OrderedDict

MODULE = ["host", "plugin", "convert", "output", "scripting", "text", "resources", "win32"]
HOST_SIDE = ["host-library", "images", "cli", "gimp", "tools"]
MAX_RANGE = 15  # a range explains a few lines, never a function's worth by accident


def read_entries(path):
    """[(places, reason)], places [(file, from, to or None)]."""
    entries, places, reason = [], [], []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t":
                reason.append(line.strip())
                continue
            if reason:
                entries.append((places, " ".join(reason)))
                places, reason = [], []
            file, _, code = line.partition(": ")
            start, sep, end = code.partition(" ... ")
            places.append((file.strip(), start.strip(), end.strip() if sep else None))
    if places:
        entries.append((places, " ".join(reason) or "(no reason given)"))
    return entries


def main():
    data = json.load(open(sys.argv[1], encoding="utf-8"))
    entries = read_entries(sys.argv[2])
    totals = OrderedDict((name, [0, 0]) for name in MODULE + HOST_SIDE)
    unrun = {}  # module file -> {line number: code}
    source = {}
    for f in data["files"]:
        name = f["file"]
        top = name.split("/")[0]
        lines = [l for l in f["lines"] if not l["gcovr/noncode"] and not l["gcovr/excluded"]]
        if not lines:
            continue
        counts = totals.setdefault(top, [0, 0])
        counts[0] += len(lines)
        counts[1] += sum(1 for l in lines if l["count"] > 0)
        if top in MODULE:
            try:
                with open(name, encoding="utf-8", errors="replace") as s:
                    source[name] = s.read().split("\n")
            except OSError:
                source[name] = []
            code = source[name]
            missing = {l["line_number"]: (code[l["line_number"] - 1].strip() if l["line_number"] <= len(code) else "")
                       for l in lines if l["count"] == 0}
            if missing:
                unrun[name] = missing

    def row(label, counts):
        lines, run = counts
        percent = "%.1f" % (100.0 * run / lines) if lines else "-"
        return "| %s | %d | %d | %d | %s |" % (label, lines, run, lines - run, percent)

    print("| Folder | Lines | Run | Not run | Run % |")
    print("|---|---:|---:|---:|---:|")
    module, host, everything = [0, 0], [0, 0], [0, 0]
    for name, counts in totals.items():
        if counts[0] == 0:
            print("| %s/ | no compiled line | | | |" % name)
            continue
        print(row(name + "/", counts))
        part = module if name in MODULE else host
        for k in range(2):
            part[k] += counts[k]
            everything[k] += counts[k]
    print(row("**the module** (%s)" % ", ".join(n + "/" for n in MODULE), module))
    print(row("**the host side** (%s)" % ", ".join(n + "/" for n in totals if n not in MODULE), host))
    print(row("**all**", everything))

    # Which unrun module line each entry explains.
    explained = {}  # (file, line) -> entry index
    stale = []
    for index, (places, _) in enumerate(entries):
        for file, start, end in places:
            code = source.get(file, [])
            matched = False
            number = 0
            while number < len(code):
                if start and start in code[number].strip():
                    last = number
                    if end is not None:
                        last = next((k for k in range(number, min(len(code), number + MAX_RANGE + 1))
                                     if end in code[k].strip()), None)
                        if last is None:
                            number += 1
                            continue
                    for k in range(number, last + 1):
                        if k + 1 in unrun.get(file, {}):
                            explained.setdefault((file, k + 1), index)
                            matched = True
                    number = last + 1
                else:
                    number += 1
            if not matched:
                stale.append("%s: %s%s" % (file, start, " ... " + end if end is not None else ""))

    count = sum(len(m) for m in unrun.values())
    unexplained = [(f, n) for f in sorted(unrun) for n in sorted(unrun[f]) if (f, n) not in explained]
    print()
    print("The module's lines that no test runs: %d, %d of them explained (scripts/coverage-unreachable.txt)." %
          (count, count - len(unexplained)))
    for index, (_, reason) in enumerate(entries):
        mine = sorted(key for key, owner in explained.items() if owner == index)
        if not mine:
            continue
        print()
        print("- " + reason)
        for file, number in mine:
            print("    %s:%d  %s" % (file, number, unrun[file][number]))
    if unexplained:
        print()
        print("Not explained (a test should run them, or the list say why none can):")
        for file, number in unexplained:
            print("    %s:%d  %s" % (file, number, unrun[file][number]))
    if stale:
        print()
        print("Entries of the list that match no unrun line (run now, or changed):")
        for entry in stale:
            print("    " + entry)
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
