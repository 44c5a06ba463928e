#!/usr/bin/env python3
"""Start-up and batches of two builds of glyphmill side by side, each beside
the decoder's own command (djpeg) doing the same job: a 1 x 1 export,
--version, a 1-megapixel JPEG, the first byte of -o - and -j 8 over 64 JPEGs
of mixed sizes against xargs -P 8 djpeg over the same files. Only the
batches' case needs a parallel -j; the rest measure one process's start.

Every case is timed by hyperfine (-N: no shell in between, except where a
pipe needs one) in rounds: each round runs every command of the case a few
times, the commands in turn and their order reversed every other round, so
that a busy spell on the shared machine falls on all of them alike. Prints a
Markdown table of the median and fastest wall time of each command and the
median's ratio to the reference (the row marked "floor").

    side_by_side.py BEFORE/glyphmill AFTER/glyphmill DATA [ROUNDS]

DATA holds the images bench/run.sh makes (make_bench_images): one-1x1.jpg,
photo-1000x1000.jpg and mixed/*.jpg.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def timed(command, runs, shell):
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        argv = ["hyperfine", "-w", "2", "-r", str(runs), "--export-json", result.name]
        argv += ["-S", "sh"] if shell else ["-N"]
        subprocess.run(argv + [command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(result.name) as f:
            return json.load(f)["results"][0]["times"]


def case(title, rows, rounds, runs):
    """rows: (label, command, shell, is_floor)"""
    times = {label: [] for label, _, _, _ in rows}
    for r in range(rounds):
        for label, command, shell, _ in rows if r % 2 == 0 else rows[::-1]:
            times[label] += timed(command, runs, shell)
    floor = statistics.median(next(times[label] for label, _, _, is_floor in rows if is_floor))
    print(f"\n### {title}\n")
    print("| Command | Median ms | Fastest ms | Median / floor |")
    print("|---|---:|---:|---:|")
    for label, _, _, is_floor in rows:
        median = statistics.median(times[label])
        shown = label.replace("|", "\\|")
        print(f"| {shown}{' (floor)' if is_floor else ''} | {median * 1000:.2f} | {min(times[label]) * 1000:.2f} | "
              f"{median / floor:.2f} |", flush=True)


def main():
    before, after, data = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    out = tempfile.mkdtemp(prefix="side-by-side-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    q = shlex.quote
    one, photo = os.path.join(data, "one-1x1.jpg"), os.path.join(data, "photo-1000x1000.jpg")
    text = os.path.join(out, "out.txt")
    builds = [("before", before), ("after", after)]

    def both(make):
        return [(f"glyphmill {label}", make(q(program)), False, False) for label, program in builds]

    case("1 x 1 JPEG: the whole export", both(lambda g: f"{g} -q -f -o {text} {q(one)}") +
         [("djpeg -outfile /dev/null", f"djpeg -outfile /dev/null {q(one)}", False, True)], rounds, 30)
    case("--version (glyphmill loads its module for its version line)", both(lambda g: f"{g} --version") +
         [("djpeg -version", "djpeg -version", False, True)], rounds, 30)
    case("1-megapixel JPEG, grayscale", both(lambda g: f"{g} -q -f -m grayscale -o {text} {q(photo)}") +
         [("djpeg -grayscale -outfile /dev/null", f"djpeg -grayscale -outfile /dev/null {q(photo)}", False, True)],
         rounds, 20)
    shells = [(f"glyphmill {label} -o - | head -c 1", f"{q(program)} -q -o - {q(photo)} | head -c 1 >/dev/null",
               True, False) for label, program in builds]
    case("First byte of -o -: 1-megapixel JPEG", shells +
         [("djpeg | head -c 1", f"djpeg {q(photo)} | head -c 1 >/dev/null", True, True)], rounds, 20)

    # 64 JPEGs from 400 x 300 to 4180 x 3135, named smallest first: in the
    # order given the largest start last; the best order for a pool is the
    # largest first. Grayscale documents against djpeg -grayscale: both
    # decode the luma alone.
    mixed = sorted(os.path.join(data, "mixed", f) for f in os.listdir(os.path.join(data, "mixed")))
    largest_first = sorted(mixed, key=lambda f: -os.path.getsize(f))
    folder = os.path.join(out, "batch") + "/"
    os.makedirs(folder, exist_ok=True)
    named = " ".join(q(f) for f in mixed)
    best = " ".join(q(f) for f in largest_first)
    export = "-q -f -m grayscale -j 8 -o " + folder
    rows = [(f"glyphmill {label} -j 8, files in name order", f"{q(program)} {export} {named}", False, False)
            for label, program in builds]
    rows.append(("glyphmill before -j 8, files listed largest first", f"{q(before)} {export} {best}", False, False))
    djpeg = "xargs -P 8 -n 1 djpeg -grayscale -outfile /dev/null"
    rows.append(("xargs -P 8 djpeg -grayscale, name order", f"printf '%s\\n' {named} | {djpeg}", True, False))
    rows.append(("xargs -P 8 djpeg -grayscale, largest first", f"printf '%s\\n' {best} | {djpeg}", True, True))
    case("-j 8 over 64 JPEGs of mixed sizes, grayscale", rows, max(2, rounds // 2), 3)
    subprocess.run(["rm", "-rf", out], check=True)


if __name__ == "__main__":
    sys.exit(main())
