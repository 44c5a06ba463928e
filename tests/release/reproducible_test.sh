#!/usr/bin/env bash
# A second release of the same commit gives the same .deb files, byte for
# byte: scripts/release.sh --deb-only into a scratch folder, compared with
# the .deb files of DIST_DIR (a first run's).
#
#   reproducible_test.sh SOURCE_DIR DIST_DIR
set -uo pipefail
source_dir="$(cd "$1" && pwd)" dist="$(cd "$2" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

shopt -s nullglob
first=("$dist"/*.deb)
[[ ${#first[@]} -eq 2 ]] || { echo "reproducible_test.sh: expected two .deb files in $dist, found ${#first[@]}"; exit 1; }
if ! bash "$source_dir/scripts/release.sh" --deb-only --dist "$scratch/again" >"$scratch/release.log" 2>&1; then
  cat "$scratch/release.log"
  echo "FAIL: the second release run failed"
  exit 1
fi
for deb in "${first[@]}"; do
  again="$scratch/again/$(basename "$deb")"
  if [[ ! -f "$again" ]]; then
    fail "the second run made no $(basename "$deb")"
  elif cmp -s "$deb" "$again"; then
    echo "same bytes: $(basename "$deb") ($(sha256sum <"$deb" | cut -c1-16)...)"
  else
    fail "$(basename "$deb") differs between two runs on the same commit"
    # What differs, for the report: the control and data members' listings.
    diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again") | head -n 20
    diff <(dpkg-deb -I "$deb") <(dpkg-deb -I "$again") | head -n 20
  fi
done
exit $failed
