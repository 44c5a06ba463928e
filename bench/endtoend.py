#!/usr/bin/env python3
"""Times whole programs on the benchmark images: glyphmill, the converters
people use today (jp2a, chafa, img2txt) and decode-only floors (djpeg and
bench/decode_only). Each case runs a few times; wall time and peak memory
(the child's maximum resident set) are kept per run, medians are reported.

    endtoend.py --build BUILD --data DATA --out OUT --runs N RESULT.json

DATA must hold the images that bench/run.sh makes. Outputs go to OUT (best
a tmpfs), are checked for their size and removed after each run.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time
import zlib

# Competitors get this much address space and time; beyond it a case is
# reported as failed rather than taking the machine down.
COMPETITOR_MEMORY_LIMIT = 12 << 30
TIME_LIMIT = 300.0
SCRATCH = "/tmp"


def run_once(command, stdout_path, memory_limit, scratch):
    """Runs a command; returns (seconds, peak KiB, exit code).

    The peak comes from GNU time: a child forked from this interpreter would
    report the interpreter's own resident set as its peak."""
    peak_file = os.path.join(scratch, "peak")
    wrapped = ["/usr/bin/time", "-f", "%M", "-o", peak_file]
    if memory_limit:
        wrapped += ["prlimit", f"--as={memory_limit}", "--"]
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    process = subprocess.Popen(wrapped + command, stdout=out, stderr=subprocess.DEVNULL)
    # A blocking wait, with the time limit on a timer: Popen.wait(timeout)
    # polls, at up to 50 ms a step, which rounded every time to that step.
    killed = threading.Event()

    def kill():
        killed.set()
        process.kill()

    timer = threading.Timer(TIME_LIMIT, kill)
    timer.start()
    process.wait()
    seconds = time.perf_counter() - start
    timer.cancel()
    timed_out = killed.is_set()
    if stdout_path:
        out.close()
    peak_kib = 0
    try:
        with open(peak_file) as f:
            peak_kib = int(f.read().strip().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        pass
    return seconds, peak_kib, (124 if timed_out else process.returncode)


def measure(name, command, runs, stdout_path=None, output_path=None, expected_bytes=None,
            memory_limit=None, cleanup=()):
    record = {"case": name, "command": command, "runs": [], "ok": True, "note": ""}
    for attempt in range(runs + 1):  # the first run warms the caches and is not kept
        seconds, peak_kib, code = run_once(command, stdout_path, memory_limit, SCRATCH)
        size = os.path.getsize(output_path) if output_path and os.path.exists(output_path) else None
        for path in cleanup:
            if os.path.isdir(path):
                shutil.rmtree(path)
                os.makedirs(path)
            elif os.path.exists(path):
                os.remove(path)
        if code != 0:
            record["ok"] = False
            record["note"] = "timed out" if code == 124 else f"exit code {code}"
            record["runs"].append({"seconds": seconds, "peak_kib": peak_kib})
            break
        if expected_bytes is not None and size != expected_bytes:
            record["ok"] = False
            record["note"] = f"wrote {size} bytes, expected {expected_bytes}"
            break
        record["output_bytes"] = size
        if attempt > 0:
            record["runs"].append({"seconds": seconds, "peak_kib": peak_kib})
        # Slow cases: one kept run is enough to place them.
        if attempt == 0 and seconds > 20:
            record["runs"].append({"seconds": seconds, "peak_kib": peak_kib})
            record["note"] = "slow: one run"
            break
    if record["runs"]:
        record["median_seconds"] = statistics.median(r["seconds"] for r in record["runs"])
        record["median_peak_kib"] = statistics.median(r["peak_kib"] for r in record["runs"])
    print(f"  {name}: {record.get('median_seconds', float('nan')):.3f} s, "
          f"{record.get('median_peak_kib', 0) / 1024:.1f} MiB {record['note']}", flush=True)
    return record


def gradient_png(path, width, height):
    """A gray PNG whose rows are one left-to-right gradient, written a row at a time."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = bytes([0]) + bytes(x * 256 // width for x in range(width))
    deflate = zlib.compressobj(6)
    with open(path + ".part", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        data = b"".join(deflate.compress(row) for _ in range(height)) + deflate.flush()
        f.write(chunk(b"IDAT", data) + chunk(b"IEND", b""))
    os.replace(path + ".part", path)


def landscape_svg():
    """A 1600 x 900 landscape of gradients, hills, 400 trees and half-transparent clouds, the same on every run."""
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="900" viewBox="0 0 1600 900">',
             '<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1b2a5a"/>'
             '<stop offset="1" stop-color="#f2a65a"/></linearGradient>'
             '<radialGradient id="sun"><stop offset="0" stop-color="#fff6d0"/>'
             '<stop offset="1" stop-color="#f2a65a" stop-opacity="0"/></radialGradient></defs>',
             '<rect width="1600" height="900" fill="url(#sky)"/>',
             '<circle cx="1150" cy="260" r="180" fill="url(#sun)"/>']
    seed = 12345
    def rand(n):
        nonlocal seed
        seed = (seed * 1103515245 + 12345) % 2147483648
        return seed % n
    for layer in range(4):
        y = 420 + layer * 110
        points = " ".join(f"{x},{y - rand(120)}" for x in range(0, 1601, 80))
        shade = 60 + layer * 30
        parts.append(f'<polygon points="0,900 {points} 1600,900" fill="rgb({shade // 2},{shade},{shade // 3})"/>')
    for _ in range(400):
        x, y, h = rand(1600), 500 + rand(400), 20 + rand(60)
        parts.append(f'<path d="M{x} {y} l{h // 3} {h} h-{2 * (h // 3)} z" fill="#1f3d1f" stroke="#0d200d"/>')
    for _ in range(12):
        parts.append(f'<ellipse cx="{rand(1600)}" cy="{60 + rand(250)}" rx="{80 + rand(120)}" ry="{20 + rand(30)}" '
                     'fill="#ffffff" fill-opacity="0.5"/>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def machine():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            memory = f.readline().split(":", 1)[1].strip()
    except OSError:
        pass
    def version(command):
        try:
            text = subprocess.run(command, capture_output=True, text=True, timeout=10)
            return (text.stdout or text.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "unknown"
    return {
        "cpu": cpu, "cores": os.cpu_count(), "memory": memory,
        "kernel": platform.release(), "system": platform.platform(),
        "jp2a": version(["jp2a", "--version"]), "chafa": version(["chafa", "--version"]),
        "img2txt": version(["dpkg-query", "-W", "-f", "${Version}", "caca-utils"]),
        "djpeg": version(["dpkg-query", "-W", "-f", "${Version}", "libjpeg-turbo-progs"]),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", default="")
    parser.add_argument("--only-batch", action="store_true",
                        help="measure only the batches and replace them in an existing RESULT.json")
    parser.add_argument("--only-resize", action="store_true",
                        help="measure only Image Size and start-up and replace them in an existing RESULT.json")
    parser.add_argument("--only-viewer", action="store_true",
                        help="measure only the viewer's groups and replace them in an existing RESULT.json")
    parser.add_argument("result")
    args = parser.parse_args()

    glyphmill = os.path.join(args.build, "glyphmill")
    decode_only = os.path.join(args.build, "bench", "decode_only")
    data, out, runs = args.data, args.out, args.runs
    os.makedirs(out, exist_ok=True)
    global SCRATCH
    SCRATCH = out
    text = os.path.join(out, "out.txt")
    cases = []

    def image(name):
        return os.path.join(data, name)

    # The converters, each asked for one character per pixel at full size,
    # plain text where it has that. glyphmill writes one character per
    # sample, so a grayscale document gives the same output as the others.
    def converters(group, path, width, height, planes, competitors=True):
        lines = height * (width + 1)
        print(f"{group}: {os.path.basename(path)}", flush=True)
        rows = []
        rows.append(measure("glyphmill", [glyphmill, "-q", "-f", "-m", "grayscale", "-o", text, path], runs,
                            output_path=text, expected_bytes=lines, cleanup=[text]))
        if planes > 1:
            rows.append(measure("glyphmill (RGB: 3 characters a pixel)", [glyphmill, "-q", "-f", "-o", text, path],
                                runs, output_path=text, expected_bytes=height * (width * planes + 1), cleanup=[text]))
        if path.endswith(".jpg"):
            rows.append(measure("djpeg to /dev/null (decode only)", ["djpeg", "-outfile", "/dev/null", path], runs))
        rows.append(measure("decode_only (same library, rows discarded)", [decode_only, path], runs))
        if path.endswith(".png"):
            # glyphmill reads non-interlaced PNG rows with its ISA-L decoder
            # where the build has it: that decoder alone is this group's floor.
            rows.append(measure("decode_only --isal (glyphmill's ISA-L PNG rows, rows discarded)",
                                [decode_only, "--isal", path], runs))
            rows.append(measure("decode_only --isal-ahead (the same, inflating on a thread of its own)",
                                [decode_only, "--isal-ahead", path], runs))
            # Inflating the image data alone with the same inflater and checks.
            rows.append(measure("decode_only --inflate (ISA-L inflate alone, no filters undone)",
                                [decode_only, "--inflate", path], runs))
        if path.endswith(".jpg") and planes > 1:
            # glyphmill's grayscale document of a colour JPEG decodes its luma
            # alone, which is the fair floor for the first row above.
            rows.append(measure("djpeg -grayscale to /dev/null (luma decode only)",
                                ["djpeg", "-grayscale", "-outfile", "/dev/null", path], runs))
            rows.append(measure("decode_only --gray (luma, same library)", [decode_only, "--gray", path], runs))
        rows.append(measure("jp2a", ["jp2a", f"--width={width}", f"--height={height}", f"--output={text}", path], runs,
                            output_path=text, expected_bytes=lines, cleanup=[text],
                            memory_limit=COMPETITOR_MEMORY_LIMIT))
        if competitors:
            rows.append(measure("chafa", ["chafa", "--format", "symbols", "--symbols", "ascii", "--colors", "none",
                                          "--size", f"{width}x{height}", "--stretch", "--animate", "off", path],
                                runs, stdout_path=text, output_path=text, expected_bytes=lines, cleanup=[text],
                                memory_limit=COMPETITOR_MEMORY_LIMIT))
            rows.append(measure("img2txt (UTF-8 with colour codes; no plain mode)",
                                ["img2txt", "-W", str(width), "-H", str(height), "-f", "utf8", path], runs,
                                stdout_path=text, output_path=text, cleanup=[text],
                                memory_limit=COMPETITOR_MEMORY_LIMIT))
        for row in rows:
            row["group"] = group
            row["image"] = os.path.basename(path)
        cases.extend(rows)

    def measure_images():
        converters("photo JPEG", image("photo-4000x3000.jpg"), 4000, 3000, 3)
        converters("photo PNG", image("photo-4000x3000.png"), 4000, 3000, 3)
        converters("large grayscale PNG", image("gray-16000x12000.png"), 16000, 12000, 1)
        converters("strip", image("strip-1x200000.png"), 1, 200000, 1)

        # Memory against image height: the same width, ten times the rows.
        print("height", flush=True)
        for rows_count in (3200, 32000):
            path = image(f"photo-4000x{rows_count}.jpg")
            row = measure(f"glyphmill, 4000 x {rows_count} RGB JPEG", [glyphmill, "-q", "-f", "-o", text, path], runs,
                          output_path=text, expected_bytes=rows_count * (4000 * 3 + 1), cleanup=[text])
            row["group"] = "height"
            row["image"] = os.path.basename(path)
            row["rows"] = rows_count
            cases.append(row)

    # Image Size: a terminal-wide picture of a 24-megapixel JPEG (--fit=120;
    # setsid leaves no terminal to ask) against the
    # decoder's own floor at an eighth and jp2a; --width 1000 of a
    # 24-megapixel PNG against its decoding alone; its peak at two heights;
    # start-up with and without a size option.
    def measure_resize():
        # Quick cases on a shared machine: more runs steady their medians.
        runs = max(args.runs, 11)
        # 120 columns, the rows not limited (the terminal's lines are the viewer's, below).
        fit = ["setsid", glyphmill, "-q", "--fit=120", "-o", "-"]
        jpeg, png = image("photo-6000x4000.jpg"), image("photo-6000x4000.png")
        print("resize", flush=True)
        rows = [
            measure("glyphmill --fit -o - (120 columns)", fit + [jpeg], runs, stdout_path=text, output_path=text,
                    expected_bytes=40 * 121, cleanup=[text]),
            measure("djpeg -scale 1/8 -grayscale to /dev/null (luma decode only, at an eighth)",
                    ["djpeg", "-scale", "1/8", "-grayscale", "-outfile", "/dev/null", jpeg], runs),
            measure("jp2a --width=120", ["jp2a", "--width=120", f"--output={text}", jpeg], runs, cleanup=[text],
                    memory_limit=COMPETITOR_MEMORY_LIMIT),
        ]
        # The same photo as a phone stores a portrait: turned, with EXIF
        # orientation 6. --fit resizes it first and turns the small image;
        # the full-size export holds it whole to turn it.
        portrait = os.path.join(out, "portrait-orientation-6.jpg")
        with open(jpeg, "rb") as f:
            photo = f.read()
        tiff = b"MM\x00\x2a" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) + b"\0" * 4
        exif = b"Exif\x00\x00" + tiff
        with open(portrait, "wb") as f:
            f.write(photo[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + photo[2:])
        rows += [
            measure("glyphmill --fit -o -, the photo stored turned (EXIF orientation 6)", fit + [portrait], runs,
                    stdout_path=text, output_path=text, expected_bytes=90 * 121, cleanup=[text]),
            measure("glyphmill -m grayscale at full size, the photo stored turned (held whole to turn it)",
                    [glyphmill, "-q", "-f", "-m", "grayscale", "-o", text, portrait], runs, output_path=text,
                    expected_bytes=6000 * 4001, cleanup=[text]),
        ]
        os.remove(portrait)
        for row in rows:
            row["group"] = "resize JPEG"
            row["image"] = os.path.basename(jpeg)
        cases.extend(rows)
        rows = [
            measure("glyphmill --width 1000 (RGB)", [glyphmill, "-q", "-f", "--width", "1000", "-o", text, png], runs,
                    output_path=text, expected_bytes=667 * 3001, cleanup=[text]),
            measure("decode_only --isal (glyphmill's ISA-L PNG rows, rows discarded)", [decode_only, "--isal", png],
                    runs),
            measure("decode_only (same library, rows discarded)", [decode_only, png], runs),
        ]
        for row in rows:
            row["group"] = "resize PNG"
            row["image"] = os.path.basename(png)
        cases.extend(rows)
        for rows_count in (4000, 16000):
            path = image(f"photo-6000x{rows_count}.png")
            height = round(1000 * rows_count / 6000)
            row = measure(f"glyphmill --width 1000, 6000 x {rows_count} RGB PNG",
                          [glyphmill, "-q", "-f", "--width", "1000", "-o", text, path], runs,
                          output_path=text, expected_bytes=height * 3001, cleanup=[text])
            row["group"] = "resize height"
            row["image"] = os.path.basename(path)
            row["rows"] = rows_count
            cases.append(row)
        tiny = image("tiny-4x3.png")
        rows = [
            measure("glyphmill --version", [glyphmill, "--version"], runs * 4),
            measure("glyphmill, a 4 x 3 PNG", [glyphmill, "-q", "-f", "-o", text, tiny], runs * 4, cleanup=[text]),
            measure("glyphmill --width 2, a 4 x 3 PNG (loads libswscale)",
                    [glyphmill, "-q", "-f", "--width", "2", "-o", text, tiny], runs * 4, cleanup=[text]),
        ]
        for row in rows:
            row["group"] = "start-up"
            row["image"] = os.path.basename(tiny)
        cases.extend(rows)

    # The terminal viewer: the picture of a 24-megapixel JPEG in a 120 x 41
    # terminal (the box 120 x 40: the lines less the prompt's), as a user
    # asks for it (--fit, the text on standard output), in gray and in
    # colour, against the decoder's floors at an eighth and the viewers
    # people use, each asked for the same box.
    def measure_viewer():
        runs = max(args.runs, 11)
        jpeg = image("photo-6000x4000.jpg")
        view = ["setsid", "env", "-u", "COLORTERM", "-u", "NO_COLOR", "COLUMNS=120", "LINES=41"]
        fit = view + [glyphmill, "-q", "--fit"]
        print("viewer", flush=True)
        rows = [
            measure("glyphmill --fit", fit + [jpeg], runs, stdout_path=text, output_path=text,
                    expected_bytes=40 * 121, cleanup=[text]),
            measure("glyphmill --fit --color=always (256 colours)", fit + ["--color=always", jpeg], runs,
                    stdout_path=text, output_path=text, cleanup=[text]),
            measure("glyphmill --fit --color=always, COLORTERM=truecolor (24-bit)",
                    view + ["COLORTERM=truecolor", glyphmill, "-q", "--fit", "--color=always", jpeg], runs,
                    stdout_path=text, output_path=text, cleanup=[text]),
            measure("djpeg -scale 1/8 -grayscale to /dev/null (luma decode only, at an eighth)",
                    ["djpeg", "-scale", "1/8", "-grayscale", "-outfile", "/dev/null", jpeg], runs),
            measure("djpeg -scale 1/8 to /dev/null (colour decode only, at an eighth)",
                    ["djpeg", "-scale", "1/8", "-outfile", "/dev/null", jpeg], runs),
            measure("jp2a --size=120x40", ["jp2a", "--size=120x40", f"--output={text}", jpeg], runs,
                    output_path=text, cleanup=[text], memory_limit=COMPETITOR_MEMORY_LIMIT),
            measure("jp2a --size=120x40 --colors", ["jp2a", "--size=120x40", "--colors", f"--output={text}", jpeg],
                    runs, output_path=text, cleanup=[text], memory_limit=COMPETITOR_MEMORY_LIMIT),
        ]
        chafa = ["chafa", "--format", "symbols", "--symbols", "ascii", "--size", "120x40", "--animate", "off"]
        for colours in ("none", "256", "full"):
            rows.append(measure(f"chafa --symbols ascii --size 120x40 --colors {colours}",
                                chafa + ["--colors", colours, jpeg], runs, stdout_path=text, output_path=text,
                                cleanup=[text], memory_limit=COMPETITOR_MEMORY_LIMIT))
        # Measured apart from the other groups, maybe on another machine: each row says where.
        where = machine()
        for row in rows:
            row["group"] = "viewer"
            row["image"] = os.path.basename(jpeg)
            row["machine"] = {"cpu": where["cpu"], "cores": where["cores"], "runs": runs}
        cases.extend(rows)

    # The viewer's other sources: a terminal's picture (COLUMNS=120, LINES=50)
    # of files past the document's 32767 (a panorama, made here as a gradient
    # PNG, whose rows take no time to deflate) and of a 20000 x 20000 PNG, for
    # their peak memory; and of an SVG, rendered at the size asked, against
    # chafa on the same file.
    def measure_viewer_sources():
        view = ["setsid", "env", "-u", "COLORTERM", "-u", "NO_COLOR", "COLUMNS=120", "LINES=50"]
        fit = view + [glyphmill, "-q", "--fit", "-o", "-"]
        chafa = ["chafa", "--format", "symbols", "--symbols", "ascii", "--colors", "none", "--size", "120x50",
                 "--animate", "off"]
        where = machine()
        print("viewer sources", flush=True)
        rows = []
        for width, height in ((40000, 1000), (20000, 20000)):
            path = image(f"gradient-{width}x{height}.png")
            if not os.path.exists(path):
                gradient_png(path, width, height)
            group_rows = [
                measure(f"glyphmill --fit -o - (120 columns), {width} x {height} gray PNG", fit + [path], runs,
                        stdout_path=text, output_path=text, cleanup=[text]),
                measure("chafa --size 120x50", chafa + [path], runs, stdout_path=text, output_path=text,
                        cleanup=[text], memory_limit=COMPETITOR_MEMORY_LIMIT),
                measure("jp2a --width=120", ["jp2a", "--width=120", f"--output={text}", path], runs, cleanup=[text],
                        memory_limit=COMPETITOR_MEMORY_LIMIT),
            ]
            for row in group_rows:
                row["group"] = "viewer PNG"
                row["image"] = os.path.basename(path)
            rows.extend(group_rows)
        path = image("landscape.svg")
        with open(path, "w") as f:
            f.write(landscape_svg())
        group_rows = [
            measure("glyphmill --fit -o - (120 columns)", fit + [path], runs, stdout_path=text, output_path=text,
                    cleanup=[text]),
            measure("chafa --size 120x50", chafa + [path], runs, stdout_path=text, output_path=text, cleanup=[text],
                    memory_limit=COMPETITOR_MEMORY_LIMIT),
        ]
        for row in group_rows:
            row["group"] = "viewer SVG"
            row["image"] = os.path.basename(path)
        rows.extend(group_rows)
        # Measured apart from the other groups, maybe on another machine: each row says where.
        for row in rows:
            row["machine"] = {"cpu": where["cpu"], "cores": where["cores"], "runs": runs}
        cases.extend(rows)

    resize_groups = ("resize JPEG", "resize PNG", "resize height", "start-up")
    viewer_groups = ("viewer", "viewer PNG", "viewer SVG")
    if args.only_batch or args.only_resize or args.only_viewer:
        kept_out = (("batch", "batch-reference") if args.only_batch else resize_groups if args.only_resize
                    else viewer_groups)
        with open(args.result) as f:
            kept = json.load(f)
        cases = [c for c in kept["cases"] if c.get("group") not in kept_out]
        if args.only_resize:
            measure_resize()
            with open(args.result, "w") as f:
                json.dump({"machine": machine(), "runs": runs, "cases": cases}, f, indent=1)
                f.write("\n")
            return 0
        if args.only_viewer:
            # The other groups' machine and runs stay theirs; the viewer's rows name their own.
            measure_viewer()
            measure_viewer_sources()
            with open(args.result, "w") as f:
                json.dump({"machine": kept["machine"], "runs": kept["runs"], "cases": cases}, f, indent=1)
                f.write("\n")
            return 0
    else:
        measure_images()
        measure_resize()
        measure_viewer()
        measure_viewer_sources()

    # Batches: 64 images with -j N, and beside each N the machine's own
    # scaling: the same images decoded alone (djpeg) by N independent chains,
    # each taking every N-th image, so a busy or narrow machine shows.
    batch = sorted(os.path.join(data, "batch", f) for f in os.listdir(os.path.join(data, "batch")))
    folder = os.path.join(out, "batch") + "/"
    os.makedirs(folder, exist_ok=True)
    jobs = [int(j) for j in args.jobs.split(",")] if args.jobs else sorted({1, 2, 4, 8, os.cpu_count() or 1})
    chains = ('n=$1; shift; files=("$@"); for ((c = 0; c < n; c++)); do '
              '( for ((i = c; i < ${#files[@]}; i += n)); do djpeg -outfile /dev/null "${files[i]}" || exit 1; done ) & '
              'done; status=0; for pid in $(jobs -p); do wait "$pid" || status=1; done; exit $status')
    print(f"batch of {len(batch)}", flush=True)
    for n in jobs:
        row = measure(f"glyphmill -j {n}", [glyphmill, "-q", "-f", "-j", str(n), "-o", folder] + batch, runs,
                      cleanup=[folder])
        row["group"] = "batch"
        row["jobs"] = n
        row["images"] = len(batch)
        cases.append(row)
        row = measure(f"djpeg in {n} chains (decoding alone)", ["bash", "-c", chains, "chains", str(n)] + batch, runs)
        row["group"] = "batch-reference"
        row["jobs"] = n
        row["images"] = len(batch)
        cases.append(row)

    with open(args.result, "w") as f:
        json.dump({"machine": machine(), "runs": runs, "cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
