#!/usr/bin/env bash
# The release command: it refuses a version that CHANGELOG.md has no section
# for, and a second release of the same commit gives the same .deb files and
# Windows zips, byte for byte: scripts/release.sh --deb-only and, when the
# first run made zips, scripts/release-windows.sh into scratch folders,
# compared with the files of DIST_DIR, a first run's.
#
#   release_command_test.sh SOURCE_DIR DIST_DIR
set -uo pipefail
source_dir="$(cd "$1" && pwd)" dist="$(cd "$2" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A copy of the command with a version bumped past the CHANGELOG's sections:
# refused before anything is built or written.
mkdir -p "$scratch/bumped/scripts"
cp "$source_dir/scripts/release.sh" "$scratch/bumped/scripts/"
cp "$source_dir/CHANGELOG.md" "$scratch/bumped/"
sed 's/^project(Glyphmill VERSION [0-9.]*/project(Glyphmill VERSION 99.0.0/' "$source_dir/CMakeLists.txt" \
  >"$scratch/bumped/CMakeLists.txt"
message="$(bash "$scratch/bumped/scripts/release.sh" 2>&1)"
status=$?
if [[ $status -ne 1 || "$message" != *"CHANGELOG.md has no section for version 99.0.0"* ]]; then
  fail "a version without a CHANGELOG section was not refused (status $status): $message"
fi
[[ ! -e "$scratch/bumped/dist" ]] || fail "the refused release wrote dist/"

shopt -s nullglob
first=("$dist"/*.deb)
[[ ${#first[@]} -eq 2 ]] || { echo "release_command_test.sh: expected two .deb files in $dist, found ${#first[@]}"; exit 1; }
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

# The Windows zips, when the first run made them: the Windows part again into
# a folder of its own, the zips compared byte for byte (the installer need
# not be the same).
zips=("$dist"/*.zip)
if [[ ${#zips[@]} -gt 0 ]]; then
  export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}" LC_ALL=C TZ=UTC
  if ! (cd "$source_dir" && bash scripts/release-windows.sh "$scratch/again-windows") >"$scratch/windows.log" 2>&1; then
    cat "$scratch/windows.log"
    echo "FAIL: the second run of the Windows part failed"
    exit 1
  fi
  for zip in "${zips[@]}"; do
    again="$scratch/again-windows/$(basename "$zip")"
    if [[ -f "$again" ]] && cmp -s "$zip" "$again"; then
      echo "same bytes: $(basename "$zip") ($(sha256sum <"$zip" | cut -c1-16)...)"
    else
      fail "$(basename "$zip") differs between two runs on the same commit (or the second run made none)"
    fi
  done
fi
exit $failed
