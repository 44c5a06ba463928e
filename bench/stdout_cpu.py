#!/usr/bin/env python3
"""The CPU of `-o -` against `-o FILE`: one or more builds of glyphmill each
export the same image to a file on /dev/shm, to standard output read from a
pipe, and to standard output that is a file; the runs of every build and way
are interleaved, so that a busy spell on the machine falls on all alike.
Prints a Markdown table of the medians of the command's own CPU time (user
plus system, from wait4) and wall time, and the ratio of each to `-o FILE`
of the same build.

    stdout_cpu.py [-m MODE] IMAGE RUNS LABEL=GLYPHMILL [LABEL=GLYPHMILL ...]

TMPDIR chooses the private folder's file system, as for any run of -o -.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, stdout):
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL)
    if stdout == subprocess.PIPE:
        while process.stdout.read(1 << 20):
            pass
        process.stdout.close()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} ended with {process.returncode}")
    return usage.ru_utime + usage.ru_stime, wall


def main():
    args = sys.argv[1:]
    mode = []
    if args[:1] == ["-m"]:
        mode, args = ["-m", args[1]], args[2:]
    image, runs = args[0], int(args[1])
    builds = [arg.split("=", 1) for arg in args[2:]]
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    text = os.path.join(scratch, f"stdout-cpu-{os.getpid()}.txt")
    ways = {
        "-o FILE": lambda g: run([g, "-q", "-f", *mode, "-o", text, image], subprocess.DEVNULL),
        "-o - into a pipe": lambda g: run([g, "-q", "-f", *mode, "-o", "-", image], subprocess.PIPE),
        "-o - > FILE": lambda g: run_to_file(g),
    }

    def run_to_file(g):
        with open(text, "wb") as out:
            return run([g, "-q", "-f", *mode, "-o", "-", image], out)

    times = {(label, way): [] for label, _ in builds for way in ways}
    for i in range(runs + 1):  # the first round warms the caches
        order = builds if i % 2 == 0 else builds[::-1]
        for label, glyphmill in order:
            for way, once in ways.items():
                result = once(glyphmill)
                if i > 0:
                    times[(label, way)].append(result)
    if os.path.exists(text):
        os.remove(text)
    print("| Build | Way | CPU ms (median) | CPU / `-o FILE` | Wall ms (median) | Wall / `-o FILE` |")
    print("|---|---|---:|---:|---:|---:|")
    for label, _ in builds:
        base_cpu = statistics.median(t[0] for t in times[(label, "-o FILE")])
        base_wall = statistics.median(t[1] for t in times[(label, "-o FILE")])
        for way in ways:
            cpu = statistics.median(t[0] for t in times[(label, way)])
            wall = statistics.median(t[1] for t in times[(label, way)])
            print(f"| {label} | `{way}` | {cpu * 1000:.0f} | {cpu / base_cpu:.3f} | {wall * 1000:.0f} | "
                  f"{wall / base_wall:.3f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
