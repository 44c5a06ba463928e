#!/usr/bin/env bash
# The GIMP plug-in's peak memory and time against the image's size: one
# headless GIMP start makes each image in GIMP and exports it through
# file-glyphmill-save, with GLYPHMILL_GIMP_MEMORY_REPORT set, so that the
# plug-in process reports its own peak resident memory (VmHWM) and the
# seconds of its run. Writes bench/results/gimp-plugin.json and redraws
# docs/BENCHMARKS.md (bench/report.py).
#
#   bench/gimp.sh
#
# Environment: GLYPHMILL_BENCH_BUILD (build folder, default build-bench, as
# bench/run.sh), GLYPHMILL_BENCH_OUT (where the texts go, default /dev/shm).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLYPHMILL_BENCH_BUILD:-$root/build-bench}"
if [[ -d /dev/shm ]]; then out_default="/dev/shm/glyphmill-gimp-bench-$$"; else out_default="${TMPDIR:-/tmp}/glyphmill-gimp-bench-$$"; fi
out="${GLYPHMILL_BENCH_OUT:-$out_default}"
results="$root/bench/results"
say() { echo "gimp.sh: $*" >&2; }

"$root/scripts/setup.sh"
say "building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLYPHMILL_BENCHMARKS=ON >/dev/null
ninja -C "$build" glyphmill_module file-glyphmill >/dev/null

mkdir -p "$out" "$results"
trap 'rm -rf "$out"' EXIT
gimp_folder="$out/gimp"
mkdir -p "$gimp_folder"/{brushes,dynamics,fonts,gradients,mypaint-brushes,palettes,patterns,tool-presets}
printf '(plug-in-path "%s:${gimp_plug_in_dir}/plug-ins")\n' "$build/gimp-plug-ins" >"$gimp_folder/gimprc"

# name width height kind: each image is a gradient made in GIMP, then
# converted as the kind says.
cases=(
  "rgb-64x64 64 64 rgb"
  "rgb-16000x12000 16000 12000 rgb"
  "rgba-16000x12000 16000 12000 rgba"
  "gray-16000x12000 16000 12000 gray"
  "indexed-16000x12000 16000 12000 indexed"
  "rgb16-8000x6000 8000 6000 rgb16"
)
{
  cat <<'SCM'
(define (bench name w h kind path)
  (let* ((img (car (gimp-image-new w h RGB)))
         (layer (car (gimp-layer-new img w h (if (equal? kind "rgba") RGBA-IMAGE RGB-IMAGE) "gradient" 100
                                     LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img layer 0 0)
    (gimp-context-set-foreground '(250 20 90))
    (gimp-context-set-background '(10 200 60))
    ; RGBA: the colour fading to transparent, so every pixel is flattened.
    (if (equal? kind "rgba") (gimp-context-set-gradient-fg-transparent) (gimp-context-set-gradient-fg-bg-rgb))
    (gimp-drawable-edit-gradient-fill layer GRADIENT-LINEAR 0 FALSE 1 0 TRUE 0 0 w h)
    (if (equal? kind "gray") (gimp-image-convert-grayscale img))
    (if (equal? kind "indexed")
        (gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-WEB 0 FALSE FALSE ""))
    (if (equal? kind "rgb16") (gimp-image-convert-precision img PRECISION-U16-GAMMA))
    (gimp-message (string-append "case " name))
    (file-glyphmill-save RUN-NONINTERACTIVE img layer path path)
    (gimp-image-delete img)))
SCM
  for c in "${cases[@]}"; do
    read -r name w h kind <<<"$c"
    echo "(bench \"$name\" $w $h \"$kind\" \"$out/$name.txt\")"
  done
} >"$out/bench.scm"

say "exporting ${#cases[@]} images in GIMP"
GLYPHMILL_GIMP_MEMORY_REPORT=1 GIMP2_DIRECTORY="$gimp_folder" gimp-console-2.10 -i -n -d -f \
  -b "(load \"$out/bench.scm\")" -b '(gimp-quit 0)' >"$out/gimp.log" 2>&1 || true

python3 - "$out" "$results/gimp-plugin.json" "${cases[@]}" <<'PY'
import json, os, re, sys
out, target, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
log = open(os.path.join(out, "gimp.log")).read()
reports = re.findall(r"file-glyphmill: VmHWM: (\d+) kB, ([0-9.]+) s", log)
names = re.findall(r"case (\S+)", log)
if len(reports) != len(cases) or len(names) != len(cases):
    sys.exit("gimp.sh: GIMP did not export every image:\n" + log)
rows = []
for entry, (kib, seconds) in zip(cases, reports):
    name, w, h, kind = entry.split()
    text = os.path.join(out, name + ".txt")
    rows.append({"name": name, "width": int(w), "height": int(h), "kind": kind,
                 "peak_kib": int(kib), "seconds": float(seconds),
                 "text_bytes": os.path.getsize(text) if os.path.exists(text) else 0})
gimp = re.search(r"version ([0-9.]+)", os.popen("gimp-console-2.10 --version").read())
with open(target, "w") as f:
    json.dump({"gimp": gimp.group(1) if gimp else "", "cases": rows}, f, indent=1)
for r in rows:
    print("%-22s %8.1f MiB %7.2f s" % (r["name"], r["peak_kib"] / 1024, r["seconds"]))
PY

if [[ -f "$results/end-to-end.json" && -f "$results/band-export.json" ]]; then
  python3 "$root/bench/report.py" "$results" "$root/docs"
  say "wrote docs/BENCHMARKS.md"
fi
