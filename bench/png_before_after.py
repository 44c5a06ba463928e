#!/usr/bin/env python3
"""The PNG rows (by filter) and progressive JPEG, whole programs and decoders
alone, by two builds side by side: every round runs each command once, the
order turning from round to round, so a busy spell on the machine falls on
all alike. Prints Markdown tables of the median wall time, the median CPU
time and the peak resident set of each.

    png_before_after.py BEFORE_BUILD AFTER_BUILD DATA [ROUNDS]

BEFORE_BUILD and AFTER_BUILD are Release build trees with the benchmarks
(glyphmill, bench/decode_only, bench/make_bench_images). DATA is a folder
for the images, made there once with AFTER_BUILD's make_bench_images:
6000 x 4000 (24 MP) PNGs, RGB and gray, every row with one filter or with
libpng's choice, and a progressive JPEG of the same picture (jpegtran).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

W, H = 6000, 4000
PNGS = [
    ("RGB, Sub rows", "rgb-sub.png", 3, "sub"),
    ("RGB, Average rows", "rgb-average.png", 3, "average"),
    ("RGB, Paeth rows", "rgb-paeth.png", 3, "paeth"),
    ("RGB, libpng's choice", "rgb-mixed.png", 3, None),
    ("gray, Sub rows", "gray-sub.png", 1, "sub"),
    ("gray, Paeth rows", "gray-paeth.png", 1, "paeth"),
    ("gray, libpng's choice", "gray-mixed.png", 1, None),
]


def make_images(build, data):
    os.makedirs(data, exist_ok=True)
    make = os.path.join(build, "bench", "make_bench_images")
    for _, name, planes, flt in PNGS:
        path = os.path.join(data, name)
        if not os.path.exists(path):
            subprocess.run([make, "png", path, str(W), str(H), str(planes), "1"] + ([flt] if flt else []), check=True)
    baseline = os.path.join(data, "photo-6000x4000.jpg")
    progressive = os.path.join(data, "progressive-6000x4000.jpg")
    if not os.path.exists(progressive):
        subprocess.run([make, "jpeg", baseline, str(W), str(H), "3"], check=True)
        subprocess.run(["jpegtran", "-progressive", "-outfile", progressive, baseline], check=True)


def once(command):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(command)}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_mib(command):
    """The peak resident set, from GNU time (a child's own rusage would
    count this script's memory, which the fork copies before exec)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1]) / 1024.0


def measure(commands, rounds):
    results = {name: [] for name, _ in commands}
    for r in range(rounds + 1):  # the first round warms the caches
        order = commands[r % len(commands):] + commands[:r % len(commands)]
        for name, command in order:
            sample = once(command)
            if r > 0:
                results[name].append(sample)
    return {name: (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples),
                   peak_mib(dict(commands)[name])) for name, samples in results.items()}


def table(title, commands, results, floor):
    print(f"\n#### {title}\n")
    print("| Program | Median ms | CPU ms | Peak MiB | x " + floor + " |")
    print("|---|---:|---:|---:|---:|")
    base = results[floor][0]
    for name, _ in commands:
        wall, cpu, peak = results[name]
        print(f"| {name} | {wall * 1000:.1f} | {cpu * 1000:.1f} | {peak:.1f} | {wall / base:.2f} |", flush=True)


def main():
    before, after, data = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 11
    make_images(after, data)
    out = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    text = os.path.join(out, "out.txt")
    pgm = os.path.join(out, "out.pgm")
    # The text's bytes alone, written as the module writes them: one write a line.
    write_text = ["dd", "if=/dev/zero", "of=" + os.path.join(out, "dd.txt"), f"bs={W + 1}", f"count={H}",
                  "status=none"]
    gm = lambda build, path: [os.path.join(build, "glyphmill"), "-q", "-f", "-m", "grayscale", "-o", text, path]
    dec = lambda build, *args: [os.path.join(build, "bench", "decode_only")] + list(args)
    try:
        for title, name, _, _ in PNGS:
            path = os.path.join(data, name)
            commands = [
                ("glyphmill -m grayscale, before", gm(before, path)),
                ("glyphmill -m grayscale, after", gm(after, path)),
                ("decode_only --isal (rows in line), before", dec(before, "--isal", path)),
                ("decode_only --isal (rows in line), after", dec(after, "--isal", path)),
                ("decode_only --isal-ahead (inflating on a thread of its own), after",
                 dec(after, "--isal-ahead", path)),
                ("decode_only --inflate (ISA-L inflate alone: the floor)", dec(after, "--inflate", path)),
                (f"writing the text alone ({H} writes of {W + 1} bytes, dd)", write_text),
            ]
            table(f"{W} x {H} PNG, {title}", commands, measure(commands, rounds),
                  "decode_only --inflate (ISA-L inflate alone: the floor)")
        for title, name in (("progressive", "progressive-6000x4000.jpg"), ("baseline", "photo-6000x4000.jpg")):
            path = os.path.join(data, name)
            commands = [
                ("glyphmill -m grayscale, before", gm(before, path)),
                ("glyphmill -m grayscale, after", gm(after, path)),
                ("djpeg -grayscale to /dev/null", ["djpeg", "-grayscale", "-outfile", "/dev/null", path]),
                ("djpeg -grayscale to a file beside the text", ["djpeg", "-grayscale", "-outfile", pgm, path]),
                ("decode_only --gray (the same library, rows discarded)", dec(after, "--gray", path)),
                (f"writing the text alone ({H} writes of {W + 1} bytes, dd)", write_text),
            ]
            table(f"{W} x {H} JPEG, {title}", commands, measure(commands, rounds), "djpeg -grayscale to /dev/null")
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
