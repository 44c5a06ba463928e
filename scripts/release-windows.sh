#!/usr/bin/env bash
# Makes the Windows release of Glyphmill in DIST_DIR:
#
#   scripts/release-windows.sh DIST_DIR
#
#   Glyphmill-<version>-setup.exe   the installer (both modules, both commands)
#   Glyphmill-<version>-win32.zip   the 32-bit module, glyphmill.exe beside it,
#   Glyphmill-<version>-win64.zip   the licence, the notices and INSTALL.txt
#
# The version is project(VERSION) of CMakeLists.txt. The two MinGW trees are
# the release's own (build-release-mingw32/, build-release-mingw64/), built
# MinSizeRel without the tests. SOURCE_DATE_EPOCH (default: the last commit's
# time) stamps the PE files and the zip entries, and build paths are mapped
# away, so two runs on one commit give the same zips byte for byte; the
# installer is not reproducible (makensis stamps it). Prints the paths of the
# files it wrote, one a line. Needs the packages of
# scripts/debian-packages-wine.txt (MinGW-w64, nsis); no Wine.
set -euo pipefail

if [[ $# -ne 1 || "$1" == -* ]]; then
  sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1"
dist="$(cd "$1" && pwd)"
# GLYPHMILL_JOBS (default: all cores) is shared by the two builds, which run at once.
jobs="${GLYPHMILL_JOBS:-$(nproc)}"
jobs=$(((jobs + 1) / 2))

say() { echo "release-windows.sh: $*" >&2; }
fail() { say "$*"; exit 1; }

version="$(sed -n 's/^project(Glyphmill VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no project(Glyphmill VERSION x.y.z) in CMakeLists.txt"

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null)" ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix makensis python3 cmake ninja; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh --wine"
done

# ---- The two MinGW builds ------------------------------------------------------------
# The linker of binutils 2.40 stamps PE headers with SOURCE_DATE_EPOCH; the
# source and build folders are mapped to fixed names in file names that the
# binaries carry (assertions, debug sections before stripping). The command
# is stripped as the module is.
build_tree() {
  local bits="$1" build="$root/build-release-mingw$1" log
  log="$(mktemp)"
  # Linked anew on every run: the stamp is this commit's time even when no
  # source changed since a build on an earlier commit.
  rm -f "$build/Glyphmill.8be" "$build/glyphmill.exe"
  if ! { cmake -S "$root" -B "$build" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw$bits.cmake" \
           -DCMAKE_BUILD_TYPE=MinSizeRel -DGLYPHMILL_TESTS=OFF -DGLYPHMILL_WERROR=ON \
           "-DCMAKE_C_FLAGS=-ffile-prefix-map=$root=glyphmill -ffile-prefix-map=$build=build" \
           "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=glyphmill -ffile-prefix-map=$build=build" \
           -DCMAKE_EXE_LINKER_FLAGS_MINSIZEREL=-s &&
         cmake --build "$build" -j "$jobs" --target glyphmill_module glyphmill; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    fail "the mingw$bits build failed"
  fi
  rm -f "$log"
  [[ -f "$build/Glyphmill.8be" && -f "$build/glyphmill.exe" ]] || fail "mingw$bits: no Glyphmill.8be or glyphmill.exe"
}
say "building the 32-bit and 64-bit trees"
build_tree 32 &
pid32=$!
build_tree 64 &
pid64=$!
wait "$pid32" || fail "the 32-bit build failed"
wait "$pid64" || fail "the 64-bit build failed"

# ---- Staging: the zips' folders ---------------------------------------------------------
stage="$root/build-release-windows"
rm -rf "$stage"
mkdir -p "$stage"
make_install_text() {
  local bits="$1" title="Glyphmill $version for Windows, $1-bit"
  sed -e "s/@VERSION@/$version/g" -e "s/@BITS@/$bits/g" -e "s/@RULE@/$(printf '%*s' ${#title} '' | tr ' ' '=')/" \
    "$root/packaging/windows/INSTALL.txt.in" >"$stage/INSTALL-$bits.txt"
}
written=()
for bits in 32 64; do
  make_install_text "$bits"
  zip="$dist/Glyphmill-$version-win$bits.zip"
  build="$root/build-release-mingw$bits"
  python3 "$root/packaging/windows/make_zip.py" "$zip" "Glyphmill-$version-win$bits" \
    "Glyphmill.8be=$build/Glyphmill.8be" "glyphmill.exe=$build/glyphmill.exe" \
    "LICENSE.txt=$root/LICENSE" "THIRD-PARTY-NOTICES.txt=$root/THIRD-PARTY-NOTICES.md" \
    "INSTALL.txt=$stage/INSTALL-$bits.txt"
  written+=("$zip")
done

# ---- The installer -----------------------------------------------------------------------
# The licence and the notices with Windows line ends, as in the zips.
for name in LICENSE THIRD-PARTY-NOTICES.md; do
  sed 's/\r$//; s/$/\r/' "$root/$name" >"$stage/${name%.md}.txt"
done
setup="$dist/Glyphmill-$version-setup.exe"
log="$stage/makensis.log"
if ! makensis -V2 -WX -NOCD \
       "-DVERSION=$version" "-DOUTFILE=$setup.part" \
       "-DMODULE32=$root/build-release-mingw32/Glyphmill.8be" "-DMODULE64=$root/build-release-mingw64/Glyphmill.8be" \
       "-DCOMMAND32=$root/build-release-mingw32/glyphmill.exe" "-DCOMMAND64=$root/build-release-mingw64/glyphmill.exe" \
       "-DLICENSE_FILE=$stage/LICENSE.txt" "-DNOTICES_FILE=$stage/THIRD-PARTY-NOTICES.txt" \
       "$root/packaging/windows/glyphmill.nsi" >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$setup.part"
  fail "makensis failed"
fi
mv "$setup.part" "$setup"
written+=("$setup")
printf '%s\n' "${written[@]}"
