#!/usr/bin/env bash
# Reruns every benchmark and rewrites docs/BENCHMARKS.md and its plots.
#
#   bench/run.sh            everything (about 20 minutes)
#   bench/run.sh --quick    fewer runs and repetitions, for a first look
#   bench/run.sh --band     only the in-process benchmark (then the page)
#   bench/run.sh --programs only the whole programs (then the page)
#   bench/run.sh --batch    only the -j batches, replaced in the kept results
#   bench/run.sh --resize   only Image Size and start-up, replaced in the kept results
#   bench/run.sh --viewer   only the terminal viewer (--fit, --color; PNGs past 32767, SVG), replaced in the kept results
#   bench/run.sh --report   only redraw the page from bench/results/
#
# Environment: GLYPHMILL_BENCH_BUILD (build folder, default build-bench),
# GLYPHMILL_BENCH_DATA (where the images are made, default build folder
# /bench-data; they are made once and kept), GLYPHMILL_BENCH_OUT (where the
# texts go, default a folder on /dev/shm).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLYPHMILL_BENCH_BUILD:-$root/build-bench}"
data="${GLYPHMILL_BENCH_DATA:-$build/bench-data}"
if [[ -d /dev/shm ]]; then out_default="/dev/shm/glyphmill-bench-$$"; else out_default="${TMPDIR:-/tmp}/glyphmill-bench-$$"; fi
out="${GLYPHMILL_BENCH_OUT:-$out_default}"
results="$root/bench/results"
runs=5
repetitions=5
mode=all
for arg in "$@"; do
  case "$arg" in
    --quick) runs=2; repetitions=1 ;;
    --report) mode=report ;;
    --band) mode=band ;;
    --programs) mode=programs ;;
    --batch) mode=batch ;;
    --resize) mode=resize ;;
    --viewer) mode=viewer ;;
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

say() { echo "run.sh: $*" >&2; }

if [[ "$mode" == report ]]; then
  exec python3 "$root/bench/report.py" "$results" "$root/docs"
fi

# The project's packages, then the tools only the benchmarks use.
"$root/scripts/setup.sh"
missing=()
for pair in time:time prlimit:util-linux hyperfine:hyperfine jp2a:jp2a img2txt:caca-utils chafa:chafa djpeg:libjpeg-turbo-progs gnuplot:gnuplot-nox python3:python3; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  apt-get install -y "${missing[@]}" >/dev/null
fi

say "building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLYPHMILL_BENCHMARKS=ON >/dev/null
ninja -C "$build" glyphmill glyphmill_module band_export_bench make_bench_images decode_only >/dev/null

# The images, made once.
make_images="$build/bench/make_bench_images"
mkdir -p "$data/batch"
image() {  # format file width height planes [seed]
  [[ -s "$data/$2" ]] && return 0
  say "making $2"
  "$make_images" "$1" "$data/$2.part" "${@:3}" && mv "$data/$2.part" "$data/$2"
}
image jpeg photo-4000x3000.jpg 4000 3000 3
image png photo-4000x3000.png 4000 3000 3
image png gray-16000x12000.png 16000 12000 1
image png strip-1x200000.png 1 200000 1
image jpeg photo-4000x3200.jpg 4000 3200 3
image jpeg photo-4000x32000.jpg 4000 32000 3
image jpeg photo-6000x4000.jpg 6000 4000 3
image png photo-6000x4000.png 6000 4000 3
image png photo-6000x16000.png 6000 16000 3
image png tiny-4x3.png 4 3 3
for i in $(seq -w 1 64); do image jpeg "batch/img-$i.jpg" 1600 1200 3 "$i"; done
# Start-up and batches of mixed sizes (bench/side_by_side.py): 64 JPEGs named
# smallest first, from 400 x 300 to 4180 x 3135.
image jpeg one-1x1.jpg 1 1 3
image jpeg photo-1000x1000.jpg 1000 1000 3
mkdir -p "$data/mixed"
for i in $(seq 0 63); do image jpeg "mixed/img-$(printf %02d "$i").jpg" $((400 + i * 60)) $((300 + i * 45)) 3 "$i"; done

mkdir -p "$results" "$out"
trap 'rm -rf "$out"' EXIT

if [[ "$mode" == all || "$mode" == band ]]; then
  say "band export benchmark ($repetitions repetitions)"
  # Repetitions interleaved at random, so that a busy spell on the machine
  # falls on the export and on its limits alike.
  GLYPHMILL_BENCH_DIR="$out" "$build/bench/band_export_bench" \
    --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/band-export.json" --benchmark_out_format=json >/dev/null
fi

if [[ "$mode" == all || "$mode" == programs ]]; then
  say "whole programs ($runs runs each)"
  python3 "$root/bench/endtoend.py" --build "$build" --data "$data" --out "$out" --runs "$runs" \
    "$results/end-to-end.json"
elif [[ "$mode" == resize ]]; then
  say "Image Size and start-up ($runs runs each)"
  python3 "$root/bench/endtoend.py" --build "$build" --data "$data" --out "$out" --runs "$runs" --only-resize \
    "$results/end-to-end.json"
elif [[ "$mode" == viewer ]]; then
  say "the terminal viewer ($runs runs each)"
  python3 "$root/bench/endtoend.py" --build "$build" --data "$data" --out "$out" --runs "$runs" --only-viewer \
    "$results/end-to-end.json"
elif [[ "$mode" == batch ]]; then
  say "batches ($runs runs each)"
  python3 "$root/bench/endtoend.py" --build "$build" --data "$data" --out "$out" --runs "$runs" --only-batch \
    "$results/end-to-end.json"
fi

python3 "$root/bench/report.py" "$results" "$root/docs"
say "wrote docs/BENCHMARKS.md and its plots"
