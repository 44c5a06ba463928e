#!/usr/bin/env bash
# Line coverage of the native tests:
#
#   scripts/coverage.sh [BUILD]    (default: build-coverage)
#
# Configures BUILD with g++ --coverage (Debug, no optimisation, its own
# folder beside the presets' ones), builds it, clears the counters, runs the
# native tests (ctest, GLYPHMILL_JOBS at a time, 4 unless set), and prints
# with gcovr the lines run per folder of the tree, then the module's lines
# that no test ran: those scripts/coverage-unreachable.txt explains with the
# reason, and any others. Writes BUILD/coverage.json (gcovr's line data),
# BUILD/coverage-summary.txt (what it prints) and BUILD/coverage.html (gcovr's
# pages, one a source file). Exits non-zero when the build or a test fails, or
# when a module line that no test ran is not explained.
#
#   scripts/coverage.sh --summary [BUILD]   prints the summary again from
#                                           BUILD/coverage.json, runs nothing
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
summary_only=0
if [[ "${1:-}" == "--summary" ]]; then
  summary_only=1
  shift
fi
build="${1:-$root/build-coverage}"
jobs="${GLYPHMILL_JOBS:-4}"
cd "$root"

command -v gcovr >/dev/null || { echo "coverage.sh: gcovr is needed (scripts/setup.sh)" >&2; exit 1; }

if [[ $summary_only -eq 0 ]]; then
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS="--coverage -O0" -DCMAKE_CXX_FLAGS="--coverage -O0" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
    -DCMAKE_MODULE_LINKER_FLAGS=--coverage >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
  # Counters of earlier runs would add to this one's (and the build runs the
  # test programs to list their tests, which counts too).
  find "$build" -name '*.gcda' -delete
  cmake --build "$build" -j "$jobs"
  find "$build" -name '*.gcda' -delete
  test_status=0
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 >"$build/ctest.log" 2>&1 || test_status=$?
  tail -n 3 "$build/ctest.log"
  if [[ $test_status -ne 0 ]]; then
    grep -E '^\s+[0-9]+ - ' "$build/ctest.log" >&2 || true
    echo "coverage.sh: tests failed (see $build/ctest.log); the figures below count what did run" >&2
  fi
  # Sources only: the tests, the fuzz and benchmark drivers and what the
  # build generates are not counted.
  gcovr --root "$root" --object-directory "$build" -j "$jobs" \
    --exclude "$root/tests/" --exclude "$root/fuzz/" --exclude "$root/bench/" --exclude "$root/build[^/]*/" \
    --gcov-ignore-parse-errors --json "$build/coverage.json" --html-details "$build/coverage.html" \
    --html-title "Glyphmill: lines run by the native tests" >"$build/gcovr.log" 2>&1 ||
    { cat "$build/gcovr.log" >&2; exit 1; }
fi

[[ -f "$build/coverage.json" ]] || { echo "coverage.sh: no $build/coverage.json; run without --summary first" >&2; exit 1; }
summary_status=0
python3 "$root/scripts/coverage-summary.py" "$build/coverage.json" "$root/scripts/coverage-unreachable.txt" \
  >"$build/coverage-summary.txt" || summary_status=$?
cat "$build/coverage-summary.txt"
[[ $summary_only -eq 1 ]] && exit $summary_status
[[ $test_status -ne 0 ]] && exit $test_status
exit $summary_status
