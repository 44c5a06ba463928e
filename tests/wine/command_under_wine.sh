#!/usr/bin/env bash
# glyphmill.exe under Wine, where it differs from the Linux command: what it
# reads and lacks, standard output's bytes, --version's module line and -j.
#
#   command_under_wine.sh WINE_RUN GLYPHMILL_EXE SAMPLE_PNG
#
# WINE_RUN is the build's wine-run.sh. Every case is run and told; the status
# is 1 when any failed.
set -uo pipefail

wine_run="$1"
program="$2"
sample="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
cp "$sample" a.png
cp "$sample" b.png

failures=0
check() { # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local description="$1"
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAILED: $description"
    failures=$((failures + 1))
  fi
}
# run NAME ARGS...: glyphmill.exe with ARGS; NAME.out, NAME.err, NAME.status
run() {
  local name="$1" status=0
  shift
  timeout 120 "$wine_run" "$program" "$@" </dev/null >"$name.out" 2>"$name.err" || status=$?
  echo "$status" >"$name.status"
}
status_is() { [[ "$(cat "$1.status")" == "$2" ]]; }
no_cr() { ! grep -q $'\r' "$1"; }

# Standard output carries the text's bytes: lines end in LF alone, as in the file.
run file a.png -o file.txt
run piped a.png -o -
check "-o - gives the bytes of the -o FILE text" cmp piped.out file.txt
check "... lines ended by LF alone" no_cr piped.out
check "... and the file was written (status 0)" bash -c '[[ -s file.txt ]] && [[ $(cat file.status) == 0 ]]'
# A message on standard error after -o - is whole (the mode of standard output is its own).
run missing-piped missing.png -o -
check "an error after -o - still reaches standard error" grep -q "missing.png: no such file" missing-piped.err

# --version reads the module's line from its string table: no window, no wait.
run version --version
check "--version names the module's version line" \
  grep -q '^module: Version 0.001 Release 1 (12/2001) (its own version line, from its about box)' version.out

# --help lists what this build reads, and says that it cannot resize.
run help --help
check "--help lists the formats this build reads" \
  grep -q 'Image files: PNG, JPEG, BMP, GIF, TGA, PSD, PNM; - for standard input' help.out
check "--help says --width, --height, --size and --fit cannot resize here" \
  bash -c '[[ $(grep -c "this build of glyphmill cannot resize" help.out) == 4 ]]'
printf 'II*\0\10\0\0\0' >unread.tif
run tiff unread.tif
check "a format left out of the list is refused by name" grep -q "unread.tif: is a TIFF file, and this build of glyphmill has no TIFF reader" tiff.err

# Resizing options are a usage error before any image is read.
for option in "--width 10" "--height 10" "--size 10x10" "--fit=40x20"; do
  rm -f a.txt
  # shellcheck disable=SC2086
  run resize a.png $option
  check "$option: status 2, naming the missing resampler, nothing written" \
    bash -c '[[ $(cat resize.status) == 2 ]] && grep -q "resizes the image, and this build of glyphmill cannot resize (it has no resampler, libswscale)" resize.err && [[ ! -e a.txt ]]'
done

# -j 2: one image at a time, told so, and both exported.
rm -f a.txt b.txt
run jobs -j 2 a.png b.png
check "-j 2 exports both images (status 0)" bash -c '[[ $(cat jobs.status) == 0 ]] && cmp -s a.txt file.txt && cmp -s b.txt file.txt'
check "... and says they go one at a time" grep -q "^glyphmill: -j 2: this build has no worker processes; the images are exported one at a time" jobs.err
rm -f a.txt b.txt
run jobs-quiet -q -j 2 a.png b.png
check "-q -j 2 says nothing" bash -c '[[ $(cat jobs-quiet.status) == 0 && ! -s jobs-quiet.err ]]'

if [[ $failures -gt 0 ]]; then
  for log in *.err; do
    echo "--- $log"
    cat "$log"
  done
  echo "$failures case(s) failed"
  exit 1
fi
