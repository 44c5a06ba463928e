#!/usr/bin/env python3
"""Checks which headers the sources of some targets use.

For every source of every --target, the compile command from
compile_commands.json is run again with -MM (the compiler lists the headers
it reads, without compiling). A header inside the source root that lies
under a --forbid prefix and is not an --allow path fails the check; the
message names the source and the header. On success the --stamp file is
written.

    CheckLayers.py --rule NAME --source-root DIR --compile-commands FILE
                   --forbid PREFIX... [--allow PATH...]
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
    parser.add_argument("--rule", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--forbid", nargs="+", required=True)
    parser.add_argument("--allow", nargs="*", default=[])
    parser.add_argument("--target", nargs=3, action="append", default=[], metavar=("NAME", "SOURCE_DIR", "SOURCES"))
    parser.add_argument("--stamp", required=True)
    args = parser.parse_args()

    root = os.path.realpath(args.source_root)
    with open(args.compile_commands) as f:
        entries = {}
        for entry in json.load(f):
            entries[os.path.realpath(os.path.join(entry["directory"], entry["file"]))] = entry

    sources = []
    for name, source_dir, listed in args.target:
        for source in filter(None, listed.split("|")):
            path = os.path.realpath(os.path.join(source_dir, source))
            if path.endswith(SOURCE_SUFFIXES):
                if path not in entries:
                    print("%s: no compile command for %s (of %s)" % (args.rule, path, name), file=sys.stderr)
                    return 1
                sources.append(path)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        try:
            listed = list(pool.map(lambda path: (path, headers_of(entries[path])), sources))
        except RuntimeError as e:
            print("%s: %s" % (args.rule, e), file=sys.stderr)
            return 1

    problems = []
    for source, headers in listed:
        for header in headers:
            relative = os.path.relpath(os.path.realpath(header), root).replace(os.sep, "/")
            if relative.startswith("../") or relative in args.allow:
                continue
            if any(relative.startswith(prefix) for prefix in args.forbid):
                problems.append("%s uses %s" % (os.path.relpath(source, root), relative))
    if problems:
        print("layer check of the %s failed: it may use nothing under %s%s" %
              (args.rule, ", ".join(args.forbid), " but " + ", ".join(args.allow) if args.allow else ""),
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
