#!/usr/bin/env bash
# The style checks of the test command, on a configured build folder:
#
#   scripts/check-style.sh [BUILD]    (default: build)
#
# - clang-format: every C++ file git tracks is formatted as .clang-format
#   says (fix with: clang-format -i FILE);
# - clang-tidy: the checks of .clang-tidy, on the sources of the module, the
#   Win32 stand-in, the host library, the image readers, the command, the
#   GIMP plug-in and the tools (not the tests, the fuzz targets or the
#   benchmarks), from the build's compile_commands.json.
# Exits non-zero and names the files when either finds something.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
cd "$root"

format="$(command -v clang-format-14 || command -v clang-format || true)"
tidy="$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)"
[[ -n "$format" && -n "$tidy" ]] || { echo "check-style.sh: clang-format and clang-tidy are needed (scripts/setup.sh)" >&2; exit 1; }
[[ -f "$build/compile_commands.json" ]] || { echo "check-style.sh: no $build/compile_commands.json; configure first" >&2; exit 1; }

status=0
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! "$format" --dry-run -Werror "${files[@]}" 2>"$build/format-check.log"; then
  echo "check-style.sh: not formatted as .clang-format says:" >&2
  grep -oE '^[^ :]+:[0-9]+:[0-9]+: (error|warning)' "$build/format-check.log" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  status=1
fi

# The same folders' headers too (their inline functions), by absolute path,
# as the compiler names them: none of the tests' or the build's.
shipped="$root/(host|plugin|convert|output|scripting|text|resources|win32|host-library|images|cli|gimp|tools)/"
if ! "$tidy" -p "$build" -quiet -j "${GLYPHMILL_JOBS:-$(nproc)}" -header-filter="^$shipped" "$shipped" \
  >"$build/tidy-check.log" 2>&1; then
  echo "check-style.sh: clang-tidy found:" >&2
  grep -E 'warning:|error:' "$build/tidy-check.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2 || tail -20 "$build/tidy-check.log" >&2
  status=1
fi
exit $status
