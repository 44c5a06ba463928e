#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time on a copy
# of its seed corpus. Inputs that crash are copied to fuzz/regressions/<target>/,
# where CTest replays them from then on; the run then fails.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]   (default 45 s, all targets)
#
# The targets are those the fuzz build makes: fuzz/CMakeLists.txt writes their
# names to the build folder's fuzz/fuzz-targets.txt. Each target runs as a
# process of its own, GLYPHMILL_FUZZ_JOBS at once (else GLYPHMILL_JOBS, else
# one per core), so the run takes about SECONDS times the number of targets
# divided by that, rounded up.
# GLYPHMILL_FUZZ_BUILD sets the build folder (default build-fuzz); a summary
# of executions and findings per target, in the order of the target list, goes
# to that folder's fuzz-summary.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-45}"
shift || true
build="${GLYPHMILL_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${GLYPHMILL_FUZZ_JOBS:-${GLYPHMILL_JOBS:-$(nproc)}}"
if ! [[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]]; then
  echo "fuzz.sh: seconds per target must be a whole number above 0, not '$seconds'" >&2
  exit 2
fi
if ! [[ "$jobs" =~ ^[0-9]+$ && "$jobs" -gt 0 ]]; then
  echo "fuzz.sh: the number of targets at once must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGLYPHMILL_FUZZ=ON -DGLYPHMILL_SANITIZE=ON -DGLYPHMILL_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }

# The build's list, '#' lines being comments.
list_file="$build/fuzz/fuzz-targets.txt"
[[ -f "$list_file" ]] || { echo "fuzz.sh: the fuzz build wrote no target list ($list_file)" >&2; exit 1; }
known=()
while IFS= read -r line || [[ -n "$line" ]]; do
  [[ -n "$line" && "$line" != \#* ]] && known+=("$line")
done <"$list_file"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=("${known[@]}")
else
  for target in "${targets[@]}"; do
    if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$target"; then
      echo "fuzz.sh: no fuzz target '$target' in this build; there are: ${known[*]}" >&2
      exit 2
    fi
  done
fi
[[ ${#targets[@]} -gt 0 ]] || { echo "fuzz.sh: this build makes no fuzz target" >&2; exit 1; }
ninja -C "$build" -j "$jobs" $(printf 'fuzz_%s ' "${targets[@]}")

# Allocations past 256 MiB fail (return null) as on a host short of memory,
# so that files claiming huge sizes cost a refusal, not minutes of decoding.
# The image readers are held instead to what the command allows: their
# decode limit is 1024 MiB, so one allocation past 1280 MiB (the limit and
# the host's and module's buffers) or a process past 3 GiB is a finding.
asan_options="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Leaks of system libraries glyphmill cannot free are no findings.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan-suppressions.txt:${LSAN_OPTIONS:-}"

# The running fuzzers, by process id; stopped if this script ends first.
declare -A running=()
stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_running EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_target() {
  local target="$1" work="$build/fuzz-runs/$1" memory asan
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
  cp "$root/fuzz/regressions/$target/"* "$work/corpus/" 2>/dev/null || true
  local dictionary=()
  [[ -f "$root/fuzz/dictionaries/$target.dict" ]] && dictionary=(-dict="$root/fuzz/dictionaries/$target.dict")
  case "$target" in
    image_readers | png_rows)
      memory=(-rss_limit_mb=3072 -malloc_limit_mb=1280)
      asan="max_allocation_size_mb=4096:$asan_options"
      ;;
    *)
      memory=(-rss_limit_mb=2048)
      asan="max_allocation_size_mb=256:$asan_options"
      ;;
  esac
  echo "==> fuzz_$target for ${seconds}s"
  ASAN_OPTIONS="$asan" "$build/fuzz/fuzz_$target" "$work/corpus" "${dictionary[@]}" -max_total_time="$seconds" \
    -timeout=20 "${memory[@]}" -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    >"$work/log.txt" 2>&1 &
  running[$!]="$target"
}

# Waits for one fuzzer to end and keeps its exit status beside its log.
reap_one() {
  local pid="" rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  echo "$rc" >"$build/fuzz-runs/${running[$pid]}/exit"
  unset "running[$pid]"
}

echo "fuzzing ${#targets[@]} targets, $jobs at once"
for target in "${targets[@]}"; do
  while [[ ${#running[@]} -ge $jobs ]]; do reap_one; done
  start_target "$target"
done
while [[ ${#running[@]} -gt 0 ]]; do reap_one; done

summary="$build/fuzz-summary.txt"
: >"$summary"
status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-runs/$target"
  rc="$(cat "$work/exit")"
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$' | tail -1 || true)"
  found=$(find "$work/artifacts" -type f | wc -l)
  corpus_size=$(find "$work/corpus" -type f | wc -l)
  printf '%-16s executions %-10s corpus %-6s findings %s (exit %s)\n' "$target" "${runs:-?}" "$corpus_size" "$found" "$rc" |
    tee -a "$summary"
  if [[ $found -gt 0 || $rc -ne 0 ]]; then
    status=1
    mkdir -p "$root/fuzz/regressions/$target"
    cp "$work/artifacts/"* "$root/fuzz/regressions/$target/" 2>/dev/null || true
    echo "--- fuzz_$target (log: $work/log.txt)" >&2
    grep -m1 -A12 -E 'ERROR: |==ERROR|runtime error|PluginMainFuzz:|Fuzz: ' "$work/log.txt" >&2 || tail -20 "$work/log.txt" >&2
  fi
done
echo "summary in $summary"
exit $status
