#!/usr/bin/env bash
# Renders the man page as a reader's terminal would and fails on any warning
# of groff, tbl or man: a table wider than the page, a line troff cannot
# adjust, a bad request. Also checks that the sections arrived as sections.
#
#   man_page_test.sh PAGE
set -uo pipefail
page="$1"
command -v groff >/dev/null || { echo "no groff (Debian: groff-base); skipped"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0

# groff with every warning, at its 78-column default line length, as plain
# text (no bold or underline) for the checks below.
groff -t -man -Tutf8 -ww -P -cbou "$page" >"$scratch/groff.txt" 2>"$scratch/groff.err"
if [[ $? -ne 0 || -s "$scratch/groff.err" ]]; then
  echo "groff -t -man -Tutf8 -ww warns:"; cat "$scratch/groff.err"; failed=1
fi
# man, as `man -l` shows it on an 80-column terminal.
if command -v man >/dev/null; then
  MANWIDTH=80 MAN_DISABLE_SECCOMP=1 man --warnings -l "$page" >"$scratch/man.txt" 2>"$scratch/man.err"
  if [[ $? -ne 0 || -s "$scratch/man.err" ]]; then
    echo "man --warnings -l warns:"; cat "$scratch/man.err"; failed=1
  fi
else
  echo "no man (Debian: man-db): only groff checked"
fi

# The title line and the sections (level-two headings of docs/glyphmill.md).
grep -q '^glyphmill(1)' "$scratch/groff.txt" || { echo "no 'glyphmill(1)' title line"; failed=1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' EXAMPLES; do
  grep -qx "$section" "$scratch/groff.txt" || { echo "no section $section"; failed=1; }
done
grep -q 'glyphmill - write images as text pictures' "$scratch/groff.txt" || { echo "no NAME line"; failed=1; }
exit $failed
