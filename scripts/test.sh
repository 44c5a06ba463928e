#!/usr/bin/env bash
# Builds Glyphmill and runs every test: the one command for developers and CI.
#
#   scripts/test.sh            native (default and asan presets, and a plain
#                              build), then the Windows builds (mingw32,
#                              mingw64) under Wine, then the release and its
#                              install tests
#   scripts/test.sh --native   only the native builds, and the release's
#                              Debian packages with their install test
#   scripts/test.sh --wine     only the Windows builds under Wine
#   scripts/test.sh --release  only the release (scripts/release.sh) and its
#                              install tests
#   scripts/test.sh --fresh-wine   make new Wine prefixes first
#
# The native half also builds the tree as a newcomer would, without a preset:
# CMake's default generator (Unix Makefiles), a parallel build in build-make/
# (made anew each run), then its tests; the presets build with Ninja, and a
# fault that shows only in a Makefile build from scratch would go unseen.
# It also runs every fuzz target for GLYPHMILL_FUZZ_SECONDS
# (default 15) seconds, the targets in parallel, and after the default
# build the style checks (scripts/check-style.sh: clang-format, clang-tidy).
# Warnings fail the build (-DGLYPHMILL_WERROR=ON).
# Missing Debian packages are installed first (scripts/setup.sh). Under Wine a
# wineserver is started detached for each build's prefix, and Xvfb on a free
# display for the dialog tests; both are stopped when the script ends.
# GLYPHMILL_JOBS sets the parallel build and test jobs (default: all cores).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

run_native=1
run_wine=1
run_release=1
fresh_wine=0
for arg in "$@"; do
  case "$arg" in
    --native) run_wine=0 ;;
    --wine) run_native=0; run_release=0 ;;
    --release) run_native=0; run_wine=0 ;;
    --fresh-wine) fresh_wine=1 ;;
    -h|--help) sed -n '2,/^[^#]/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

jobs="${GLYPHMILL_JOBS:-$(nproc)}"
started=$SECONDS
step() { printf '\n==> %s  [%ds]\n' "$*" "$((SECONDS - started))"; }

# ---- Services, stopped on every exit ---------------------------------------------
xvfb_pid=""
wine_prefixes=()
scratch="$(mktemp -d)"
cleanup() {
  local prefix
  for prefix in "${wine_prefixes[@]}"; do
    WINEPREFIX="$prefix" wineserver -k </dev/null >/dev/null 2>&1 || true
  done
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_xvfb() {
  local display_file="$scratch/display" log="$scratch/xvfb.log"
  # -displayfd: Xvfb picks a free display and writes its number when ready.
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$display_file" </dev/null >"$log" 2>&1 &
  xvfb_pid=$!
  local waited=0
  while [[ ! -s "$display_file" ]]; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null || [[ $waited -ge 100 ]]; then
      cat "$log" >&2
      echo "test.sh: Xvfb did not start" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
  echo "Xvfb on display $DISPLAY"
}

# Boots the build's prefix, then keeps a persistent wineserver for it, with
# its streams detached so that nothing waiting on our output hangs.
start_wine() {
  local build="$1" prefix="$1/wineprefix"
  if [[ $fresh_wine -eq 1 ]]; then rm -rf "$prefix" "$prefix.lock"; fi
  wine_prefixes+=("$prefix")
  # The first start in a new prefix creates it (about a minute on two cores);
  # wine-run.sh does that with a server that ends a minute after its last use.
  local step
  for step in boot persist; do
    if ! timeout 600 "$build/wine-run.sh" cmd.exe /c exit 0 </dev/null >"$scratch/wine-$step.log" 2>&1; then
      cat "$scratch/wine-$step.log" >&2
      echo "test.sh: Wine did not start in $prefix" >&2
      exit 1
    fi
    if [[ $step == boot ]]; then
      WINEPREFIX="$prefix" timeout 120 wineserver -k </dev/null >/dev/null 2>&1 || true
      WINEPREFIX="$prefix" timeout 120 wineserver -w </dev/null >/dev/null 2>&1 || true
      WINEPREFIX="$prefix" wineserver -p </dev/null >/dev/null 2>&1 || true
    fi
  done
}

configure() {
  local preset="$1" log="$scratch/configure-$1.log"
  # Warnings fail the build here; a plain `cmake --preset` leaves them warnings.
  if ! cmake --preset "$preset" -DGLYPHMILL_WERROR=ON >"$log" 2>&1; then
    cat "$log" >&2
    echo "test.sh: configuring preset $preset failed" >&2
    exit 1
  fi
}

# No preset, no build type: `cmake -S . -B build-make && cmake --build build-make -j`.
plain_build_and_test() {
  local build="$root/build-make" log="$scratch/configure-make.log"
  step "configure with CMake's default generator (build-make)"
  rm -rf "$build"
  if ! cmake -S "$root" -B "$build" -DGLYPHMILL_WERROR=ON >"$log" 2>&1; then
    cat "$log" >&2
    echo "test.sh: configuring build-make with the default generator failed" >&2
    exit 1
  fi
  step "build build-make"
  cmake --build "$build" -j "$jobs"
  step "test build-make"
  timeout 2400 ctest --test-dir "$build" -j "$jobs" --output-on-failure
}

build_and_test() {
  local preset="$1"
  step "configure $preset"
  configure "$preset"
  step "build $preset"
  cmake --build --preset "$preset" -j "$jobs"
  if [[ "$preset" == mingw* ]]; then
    step "start Wine for $preset"
    start_wine "$root/build-$preset"
  fi
  step "test $preset"
  local retry=()
  # A Wine process now and then dies while starting under heavy parallel load
  # (seen once: a skipped test reported as a segfault); such a test gets one
  # more run. A test that fails twice still fails the run.
  if [[ "$preset" == mingw* ]]; then retry=(--repeat until-pass:2); fi
  timeout 2400 ctest --preset "$preset" -j "$jobs" --output-on-failure "${retry[@]}"
}

# The release's Windows part needs MinGW-w64 as the Windows builds do.
release_windows=0
if [[ $run_release -eq 1 && ($run_wine -eq 1 || $run_native -eq 0) ]]; then release_windows=1; fi

if [[ $run_wine -eq 1 || $release_windows -eq 1 ]]; then
  step "setup (with MinGW-w64, Wine and Xvfb)"
  bash "$root/scripts/setup.sh" --wine
else
  step "setup"
  bash "$root/scripts/setup.sh"
fi

if [[ $run_native -eq 1 ]]; then
  build_and_test default
  step "style: clang-format and clang-tidy"
  bash "$root/scripts/check-style.sh" "$root/build"
  plain_build_and_test
  build_and_test asan
  # Each fuzz target for a bounded time, as many at once as there are cores
  # (GLYPHMILL_JOBS); a crash fails the run and leaves its input in
  # fuzz/regressions/ for CTest to replay.
  step "fuzz (${GLYPHMILL_FUZZ_SECONDS:-15} s a target)"
  bash "$root/scripts/fuzz.sh" "${GLYPHMILL_FUZZ_SECONDS:-15}"
fi

if [[ $run_wine -eq 1 ]]; then
  step "start Xvfb"
  start_xvfb
  build_and_test mingw32
  build_and_test mingw64
fi

# The release made as a maintainer makes it, into dist/, and its packages
# installed as their users install them (tests/release/).
if [[ $run_release -eq 1 ]]; then
  if [[ $release_windows -eq 1 ]]; then
    step "release: scripts/release.sh"
    bash "$root/scripts/release.sh"
  else
    step "release: scripts/release.sh --deb-only"
    bash "$root/scripts/release.sh" --deb-only
  fi
  step "release: a version without a CHANGELOG section refused, a second run the same .deb files"
  bash "$root/tests/release/release_command_test.sh" "$root" "$root/dist"
  step "release: the Debian packages installed, used and removed"
  bash "$root/tests/release/deb_install_test.sh" "$root" "$root/dist"
  # The Windows release as users install it, in a Wine prefix of its own; the
  # Linux command gives the text the Windows one must match, and the Wine
  # module tests of the presets' trees run on the installed modules.
  if [[ $release_windows -eq 1 && -d "$root/build-mingw32" && -d "$root/build-mingw64" ]]; then
    step "release: the Windows installer and zips installed under Wine"
    if [[ ! -x "$root/build/glyphmill" || ! -f "$root/build/Glyphmill.8be" ]]; then
      configure default
      cmake --build --preset default -j "$jobs" --target glyphmill glyphmill_module
    fi
    [[ -n "${DISPLAY:-}" ]] || start_xvfb
    timeout 1200 bash "$root/tests/release/windows/test_release.sh" "$root/dist" \
      "$root/build-mingw32" "$root/build-mingw64" "$root/build/glyphmill"
  fi
fi

step "all tests passed"
