#!/usr/bin/env bash
# Runs two glyphmill programs over the same cases and compares what each
# gave: standard output, standard error, the exit status and the files left
# in the case's folder (names and contents). For refactors that must not
# change the command's behaviour:
#
#   scripts/compare-programs.sh OLD_GLYPHMILL NEW_GLYPHMILL [--keep]
#
# Each program loads the module beside it. Every case runs in a fresh folder
# of its own holding the same images (the samples, tests/cli/images, damaged
# and odd files), once per program; paths are normalised before comparing
# (the case folder reads <CASE>, a program's build folder <BUILD>, process
# ids <PID>). Prints one line per case and a summary; exits 1 when any case
# differs, and shows the differences. --keep leaves the work folder behind.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() { echo "usage: scripts/compare-programs.sh OLD_GLYPHMILL NEW_GLYPHMILL [--keep]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
old="$(realpath "$1")" new="$(realpath "$2")"
keep=0
[[ "${3:-}" == "--keep" ]] && keep=1
for program in "$old" "$new"; do
  [[ -x "$program" ]] || { echo "compare-programs.sh: $program is not a program" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/glyphmill-compare-XXXXXX")"
[[ $keep -eq 1 ]] || trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

# The images every case finds in its folder.
fixtures="$work/fixtures"
mkdir -p "$fixtures"
cp "$root"/samples/*.png "$fixtures/"
cp "$root"/tests/cli/images/*.{webp,avif,heic,jxl} "$fixtures/" 2>/dev/null
convert "$fixtures/lighthouse.png" "$fixtures/lighthouse.jpg"
convert "$fixtures/lighthouse.png" -alpha set -channel A -evaluate set 50% "$fixtures/translucent.png"
convert "$fixtures/lighthouse.png" -colors 16 "$fixtures/indexed.gif"
convert "$fixtures/lighthouse.png" -compress none "$fixtures/lighthouse.tif"
convert "$fixtures/lighthouse.png" "$fixtures/lighthouse.bmp"
convert "$fixtures/lighthouse.png" "BMP3:$fixtures/lighthouse3.bmp"
convert "$fixtures/lighthouse.png" -colorspace gray -depth 16 "$fixtures/gray16.png"
convert "$fixtures/lighthouse.png" -orient RightTop "$fixtures/turned.jpg"
printf 'P5\n4 2\n255\n\x00\x40\x80\xff\xff\x80\x40\x00' >"$fixtures/tiny.pgm"
printf 'P1\n4 2\n0 1 0 1\n1 0 1 0\n' >"$fixtures/bits.pbm"
# Damaged and odd files.
head -c 300 "$fixtures/lighthouse.png" >"$fixtures/truncated.png"
head -c 400 "$fixtures/lighthouse.jpg" >"$fixtures/truncated.jpg"
head -c 60 "$fixtures/rgb-lossy.webp" >"$fixtures/truncated.webp"
printf 'not an image at all\n' >"$fixtures/words.png"
: >"$fixtures/empty.png"
printf 'P5\n99999 99999\n255\n' >"$fixtures/huge.pgm"
printf '{"not": "an action"' >"$fixtures/broken.json"

# name<TAB>command, run by bash in the case folder with $GM the program. A
# case whose name ends in _any_order has its lines compared in sorted order
# (parallel workers report as they finish).
cases=$(
  cat <<'EOF'
version	$GM --version
help	$GM --help
about	$GM --about
no_arguments	$GM
unknown_option	$GM --bogus lighthouse.png
bad_mode	$GM --mode nonsense lighthouse.png -o -
bad_width	$GM --width 0 lighthouse.png -o -
bad_jobs	$GM -j 0 lighthouse.png
bad_background	$GM --background pink lighthouse.png -o -
size_conflict	$GM --width 10 --height 10 lighthouse.png -o -
missing_image	$GM nothing.png
missing_plugin	$GM --plugin nowhere.8be lighthouse.png
folder_as_image	mkdir sub && $GM sub
beside_image	$GM lighthouse.png && $GM lighthouse.png
beside_image_force	$GM lighthouse.png && $GM -f lighthouse.png
skip_existing	$GM lighthouse.png && $GM --skip-existing lighthouse.png
quiet	$GM -q lighthouse.png
output_file	$GM lighthouse.png -o out.txt && $GM lighthouse.png -o out.txt
output_folder	mkdir texts && $GM lighthouse.png lighthouse.jpg tiny.pgm -o texts/; $GM lighthouse.png turned.jpg tiny.pgm -o texts/
output_not_txt	$GM lighthouse.png -o out.text
stdout	$GM lighthouse.png -o -
stdout_many	$GM lighthouse.png tiny.pgm -o -
stdout_large	$GM lighthouse.png --size 1500x900 -o -
stdout_closed	$GM lighthouse.png --size 1500x900 -o - | head -c 1000; echo "status ${PIPESTATUS[0]}"
stdout_no_tmpdir	TMPDIR=/nonexistent/tmp $GM lighthouse.png -o -
stdin	$GM - -o - < lighthouse.png
stdin_damaged	$GM - -o - < truncated.png
stdin_empty	$GM - -o - < /dev/null
pipe_input	cat lighthouse.jpg | $GM /dev/stdin -o -
missing_folder	$GM lighthouse.png -o gone/out.txt
folder_is_a_file	$GM lighthouse.png -o lighthouse.png/out.txt
read_only_file	echo old > ro.txt && chmod 444 ro.txt && $GM lighthouse.png -o ro.txt; cat ro.txt
read_only_folder	mkdir locked && chmod 555 locked && $GM lighthouse.png -o locked/out.txt; chmod 755 locked
held_open	echo old > held.txt && flock held.txt $GM lighthouse.png -o held.txt; cat held.txt
symbolic_link	ln -s elsewhere.txt link.txt && $GM lighthouse.png -o link.txt
folder_named_txt	mkdir dir.txt && $GM lighthouse.png -o dir.txt
long_path	d=$(printf 'd%.0s' $(seq 1 120)); mkdir -p $d/$d && $GM lighthouse.png -o $d/$d/out.txt
damaged_png	$GM truncated.png -o -
damaged_jpeg	$GM truncated.jpg -o -
damaged_webp	$GM truncated.webp -o -
not_an_image	$GM words.png -o -
empty_file	$GM empty.png -o -
huge_header	$GM huge.pgm -o -
modes	for m in grayscale rgb cmyk lab indexed multichannel duotone hsl hsb bitmap; do echo "== $m"; $GM --mode $m lighthouse.png -o -; echo "status $?"; done
bitmap_image	$GM bits.pbm -o -; $GM --mode grayscale bits.pbm -o -
indexed_image	$GM indexed.gif -o -; $GM --invert indexed.gif -o -
alpha	$GM translucent.png -o -; $GM -a translucent.png -o -; $GM --background black translucent.png -o -; $GM --background '#336699' translucent.png -o -
invert	$GM --invert lighthouse.png -o -
orientation	$GM turned.jpg -o -; $GM --no-orient turned.jpg -o -
resize	$GM --width 20 lighthouse.png -o -; $GM --height 12 lighthouse.jpg -o -; $GM --size 30x7 lighthouse.tif -o -; $GM --width 25 --cell-aspect 2 lighthouse.bmp -o -
fit	COLUMNS=50 $GM --fit lighthouse.png -o -; COLUMNS=50 $GM --fit --mode rgb gray16.png -o -
formats	for f in *.webp *.avif *.heic *.jxl lighthouse.jpg lighthouse.tif lighthouse.bmp lighthouse3.bmp indexed.gif gray16.png tiny.pgm; do echo "== $f"; $GM --width 12 "$f" -o -; echo "status $?"; done
record_play	$GM lighthouse.png -o rec.txt --record a.json && sed "s|$PWD|<CASE>|g" a.json && $GM --play a.json tiny.pgm && ls
play_missing	$GM --play nowhere.json lighthouse.png
play_broken	$GM --play broken.json lighthouse.png
play_dialogs	$GM lighthouse.png -o rec.txt --record a.json && $GM --play a.json --dialogs tiny.pgm < /dev/null
dialog_without_terminal	$GM -i lighthouse.png < /dev/null
record_to_input	$GM lighthouse.png -o rec.txt --record lighthouse.png
jobs_any_order	mkdir texts && $GM -j 3 lighthouse.png turned.jpg tiny.pgm truncated.png words.png gray16.png -o texts/
jobs_stdout	$GM -j 2 lighthouse.png tiny.pgm -o -
same_input_and_output	$GM lighthouse.png -o lighthouse.png
EOF
)

# Runs one case with `program` in a fresh copy of the fixtures under `into`.
run_case() {
  local program="$1" into="$2" command="$3"
  mkdir -p "$into/folder"
  cp -p "$fixtures"/* "$into/folder/"
  (cd "$into/folder" && GM="$program" LC_ALL=C.UTF-8 COLUMNS=80 timeout 120 bash -c "$command" \
    >"$into/stdout" 2>"$into/stderr" </dev/null)
  echo $? >"$into/status"
  (cd "$into/folder" && chmod -R u+rwX . 2>/dev/null &&
    find . -mindepth 1 \( -type f -o -type l -o -type d \) -printf '%y %p\n' | LC_ALL=C sort |
    while read -r kind path; do
      if [[ $kind == f ]]; then
        echo "$kind $path $(CASE="$PWD" perl -pe 's/\Q$ENV{CASE}\E/<CASE>/g' "$path" | sha256sum | cut -c1-16)"
      else
        echo "$kind $path"
      fi
    done) >"$into/files"
  # The case folder, the program's build folder and process ids differ
  # between the two runs.
  local file
  if [[ "$into" == *_any_order ]]; then
    for file in stdout stderr; do LC_ALL=C sort -o "$into/$file" "$into/$file"; done
  fi
  for file in stdout stderr files; do
    CASE="$into/folder" BUILD="$(dirname "$program")" \
      perl -pi -e 's/\Q$ENV{CASE}\E/<CASE>/g; s/\Q$ENV{BUILD}\E/<BUILD>/g; s/glyphmill-(stdout-|input-)?\d+/glyphmill-$1<PID>/g' \
      "$into/$file"
  done
}

same=0 different=0
failed_cases=()
while IFS=$'\t' read -r name command; do
  [[ -n "$name" ]] || continue
  run_case "$old" "$work/old/$name" "$command"
  run_case "$new" "$work/new/$name" "$command"
  if diff -rq "$work/old/$name" "$work/new/$name" -x folder >/dev/null; then
    printf '  same       %-26s status %s\n' "$name" "$(cat "$work/new/$name/status")"
    same=$((same + 1))
  else
    printf '  DIFFERENT  %s\n' "$name"
    different=$((different + 1))
    failed_cases+=("$name")
  fi
done <<<"$cases"

for name in "${failed_cases[@]}"; do
  echo "--- $name: old against new"
  diff -r "$work/old/$name" "$work/new/$name" -x folder | head -40
done
echo "compare-programs.sh: $((same + different)) cases, $same the same, $different different"
[[ $keep -eq 1 ]] && echo "compare-programs.sh: the runs are in $work"
[[ $different -eq 0 ]]
