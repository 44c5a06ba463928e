#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time on a copy
# of its seed corpus. Inputs that crash are copied to fuzz/regressions/<target>/,
# where CTest replays them from then on; the run then fails.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]   (default 45 s, all targets)
#
# GLYPHMILL_FUZZ_BUILD sets the build folder (default build-fuzz); a summary
# of executions and findings per target goes to that folder's fuzz-summary.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-45}"
shift || true
build="${GLYPHMILL_FUZZ_BUILD:-$root/build-fuzz}"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(pstring output_path property_list terminology resource_image plugin_main image_readers png_rows)
fi

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGLYPHMILL_FUZZ=ON -DGLYPHMILL_SANITIZE=ON -DGLYPHMILL_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
ninja -C "$build" $(printf 'fuzz_%s ' "${targets[@]}")

summary="$build/fuzz-summary.txt"
: >"$summary"
# Allocations past 256 MiB fail (return null) as on a host short of memory,
# so that files claiming huge sizes cost a refusal, not minutes of decoding.
# The image readers are held instead to what the command allows: their
# decode limit is 1024 MiB, so one allocation past 1280 MiB (the limit and
# the host's and module's buffers) or a process past 3 GiB is a finding.
asan_options="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-runs/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
  cp "$root/fuzz/regressions/$target/"* "$work/corpus/" 2>/dev/null || true
  dictionary=()
  [[ -f "$root/fuzz/dictionaries/$target.dict" ]] && dictionary=(-dict="$root/fuzz/dictionaries/$target.dict")
  case "$target" in
    image_readers | png_rows)
      memory=(-rss_limit_mb=3072 -malloc_limit_mb=1280)
      export ASAN_OPTIONS="max_allocation_size_mb=4096:$asan_options"
      ;;
    *)
      memory=(-rss_limit_mb=2048)
      export ASAN_OPTIONS="max_allocation_size_mb=256:$asan_options"
      ;;
  esac
  echo "==> fuzz_$target for ${seconds}s"
  set +e
  "$build/fuzz/fuzz_$target" "$work/corpus" "${dictionary[@]}" -max_total_time="$seconds" -timeout=20 \
    "${memory[@]}" -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    >"$work/log.txt" 2>&1
  rc=$?
  set -e
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$' | tail -1)"
  found=$(find "$work/artifacts" -type f | wc -l)
  corpus_size=$(find "$work/corpus" -type f | wc -l)
  printf '%-16s executions %-10s corpus %-6s findings %s (exit %s)\n' "$target" "${runs:-?}" "$corpus_size" "$found" "$rc" |
    tee -a "$summary"
  if [[ $found -gt 0 || $rc -ne 0 ]]; then
    status=1
    mkdir -p "$root/fuzz/regressions/$target"
    cp "$work/artifacts/"* "$root/fuzz/regressions/$target/" 2>/dev/null || true
    grep -m1 -A12 -E 'ERROR: |==ERROR|runtime error|PluginMainFuzz:|Fuzz: ' "$work/log.txt" >&2 || tail -20 "$work/log.txt" >&2
  fi
done
echo "summary in $summary"
exit $status
