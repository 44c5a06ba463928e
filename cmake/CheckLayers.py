#!/usr/bin/env python3
"""Checks which headers the sources of some targets use.

For every source of every --target, the compile command from
compile_commands.json is run again with -MM (the compiler lists the headers
it reads, without compiling). A header inside the source root that lies
under one of the rule's "forbid" prefixes and is not one of its "allow"
paths fails the check; the message names the source and the header. On
success the --stamp file is written.

The rule is a JSON file (cmake/LayerCheck.cmake writes one per rule):
    {"rule": NAME, "forbid": [PREFIX, ...], "allow": [PATH, ...]}
Paths are relative to the source root, with "/" between folders.

    CheckLayers.py --rule-file FILE --source-root DIR --compile-commands FILE
                   --target NAME SOURCE_DIR "SOURCE|SOURCE..." ... --stamp FILE
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx")


def dependency_command(entry):
    """The entry's compile command, changed to print its headers instead."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if word in ("-MD", "-MMD", "-c") or word.startswith(("-MF", "-MT", "-MQ")):
            continue
        kept.append(word)
    return kept[:1] + ["-MM"] + kept[1:]


def headers_of(entry):
    result = subprocess.run(dependency_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("cannot list the headers of %s:\n%s" % (entry["file"], result.stderr.strip()))
    text = result.stdout.replace("\\\n", " ")
    _, _, listed = text.partition(":")
    return [os.path.normpath(os.path.join(entry["directory"], word)) for word in listed.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rule-file", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--target", nargs=3, action="append", default=[], metavar=("NAME", "SOURCE_DIR", "SOURCES"))
    parser.add_argument("--stamp", required=True)
    args = parser.parse_args()
    with open(args.rule_file) as f:
        rule = json.load(f)
    rule_name, forbid, allow = rule["rule"], rule["forbid"], rule.get("allow", [])
    if not forbid:
        print("%s: the rule forbids nothing" % args.rule_file, file=sys.stderr)
        return 1

    root = os.path.realpath(args.source_root)
    with open(args.compile_commands) as f:
        entries = {}
        for entry in json.load(f):
            entries[os.path.realpath(os.path.join(entry["directory"], entry["file"]))] = entry

    sources = []
    for target, source_dir, listed in args.target:
        for source in filter(None, listed.split("|")):
            path = os.path.realpath(os.path.join(source_dir, source))
            if path.endswith(SOURCE_SUFFIXES):
                if path not in entries:
                    print("%s: no compile command for %s (of %s)" % (rule_name, path, target), file=sys.stderr)
                    return 1
                sources.append(path)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        try:
            listed = list(pool.map(lambda path: (path, headers_of(entries[path])), sources))
        except RuntimeError as e:
            print("%s: %s" % (rule_name, e), file=sys.stderr)
            return 1

    problems = []
    for source, headers in listed:
        for header in headers:
            relative = os.path.relpath(os.path.realpath(header), root).replace(os.sep, "/")
            if relative.startswith("../") or relative in allow:
                continue
            if any(relative.startswith(prefix) for prefix in forbid):
                problems.append("%s uses %s" % (os.path.relpath(source, root), relative))
    if problems:
        print("layer check of the %s failed: it may use nothing under %s%s" %
              (rule_name, ", ".join(forbid), " but " + ", ".join(allow) if allow else ""),
              file=sys.stderr)
        for problem in sorted(set(problems)):
            print("  " + problem, file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(args.stamp), exist_ok=True)
    with open(args.stamp, "w") as f:
        f.write("%d sources checked\n" % len(sources))
    return 0


if __name__ == "__main__":
    sys.exit(main())
