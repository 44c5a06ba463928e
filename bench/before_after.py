#!/usr/bin/env python3
"""Two builds of glyphmill on the full-size exports and start-up, each run of
one followed by a run of the other (the order alternating), so that a busy
spell on the machine falls on both alike. Prints a Markdown table of the
median and the fastest wall time of each.

    before_after.py BEFORE/glyphmill AFTER/glyphmill DATA [RUNS]

DATA is the folder bench/run.sh makes the images in (build-bench/bench-data).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def once(program, args):
    start = time.perf_counter()
    subprocess.run([program] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    before, after, data = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 31
    out = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir(), "before-after.txt")
    cases = [
        ("4000 x 3000 JPEG, -m grayscale", ["-m", "grayscale", "photo-4000x3000.jpg"]),
        ("4000 x 3000 JPEG, RGB", ["photo-4000x3000.jpg"]),
        ("4000 x 3000 PNG, -m grayscale", ["-m", "grayscale", "photo-4000x3000.png"]),
        ("4000 x 3000 PNG, RGB", ["photo-4000x3000.png"]),
        ("4 x 3 PNG (start-up)", ["tiny-4x3.png"]),
        ("--version", None),
    ]
    print("| Case | Before ms (median) | After ms (median) | After / before | Before ms (fastest) | "
          "After ms (fastest) | After / before |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, args in cases:
        if args is None:
            args = ["--version"]
        else:
            args = ["-q", "-f", "-o", out] + args[:-1] + [os.path.join(data, args[-1])]
        times = {before: [], after: []}
        for i in range(runs + 2):  # the first pair warms the caches
            pair = (before, after) if i % 2 == 0 else (after, before)
            for program in pair:
                seconds = once(program, args)
                if i >= 2:
                    times[program].append(seconds)
        mb, ma = statistics.median(times[before]), statistics.median(times[after])
        fb, fa = min(times[before]), min(times[after])
        print(f"| {name} | {mb * 1000:.1f} | {ma * 1000:.1f} | {ma / mb:.3f} | {fb * 1000:.1f} | {fa * 1000:.1f} | "
              f"{fa / fb:.3f} |", flush=True)
    if os.path.exists(out):
        os.remove(out)


if __name__ == "__main__":
    sys.exit(main())
