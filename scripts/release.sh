#!/usr/bin/env bash
# Makes a release of the checked-out commit into dist/:
#
#   glyphmill_VERSION_amd64.deb        the command, the module, the man page
#   gimp-glyphmill_VERSION_amd64.deb   the GIMP plug-in
#   Glyphmill-VERSION-setup.exe, Glyphmill-VERSION-win32.zip, -win64.zip
#                                      the Windows builds (scripts/release-windows.sh)
#   SHA256SUMS                         over all of them
#
# VERSION is project(VERSION) in CMakeLists.txt, and CHANGELOG.md must have a
# section "## VERSION" for it. The builds are made afresh in folders of
# their own (build-release-deb/, ...), never the presets' trees, and every
# date in the packages is the commit's (SOURCE_DATE_EPOCH), so two runs on
# the same commit give the same .deb files byte for byte.
# `--deb-only` makes the Debian packages alone (and their SHA256SUMS);
# `--dist DIR` writes into DIR in place of dist/ (emptied first).
# GLYPHMILL_JOBS sets the parallel build jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { echo "release.sh: $*" >&2; }

windows=1
dist="$root/dist"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --deb-only) windows=0 ;;
    --dist)
      [[ $# -ge 2 && -n "$2" ]] || { say "--dist needs a folder"; exit 2; }
      dist="$(realpath -m "$2")"
      shift ;;
    -h|--help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) say "unknown option '$1' (try --help)"; exit 2 ;;
  esac
  shift
done
# Only a release's own files are replaced: a folder holding anything else is
# refused, not emptied.
if [[ -d "$dist" ]]; then
  others="$(find "$dist" -mindepth 1 -maxdepth 1 ! \( -type f \( -name 'glyphmill_*.deb' -o \
            -name 'gimp-glyphmill_*.deb' -o -name 'Glyphmill-*' -o -name SHA256SUMS \) \) -printf '%f ')"
  if [[ -n "$others" ]]; then
    say "$dist holds files that are not a release's ($others); give an empty or a new folder"
    exit 2
  fi
fi

version="$(sed -n 's/^project(Glyphmill VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || { say "no project(Glyphmill VERSION ...) in CMakeLists.txt"; exit 1; }
if ! grep -Fqx "## $version" CHANGELOG.md; then
  say "CHANGELOG.md has no section for version $version (a heading '## $version'); write one first"
  exit 1
fi
if ! commit_time="$(git log -1 --format=%ct 2>/dev/null)" || [[ -z "$commit_time" ]]; then
  say "not a git checkout: the packages are dated by the commit"
  exit 1
fi
if [[ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]]; then
  say "warning: the checkout has uncommitted changes; the release is made of them, dated by the last commit"
fi
export SOURCE_DATE_EPOCH="$commit_time"
export LC_ALL=C TZ=UTC

bash scripts/setup.sh
jobs="${GLYPHMILL_JOBS:-$(nproc)}"
mkdir -p "$dist"
find "$dist" -mindepth 1 -maxdepth 1 -type f -delete

# ---- Debian packages --------------------------------------------------------------
# The optimised build of the command, the module and the GIMP plug-in, with
# Debian's hardening flags; source paths are written relative to the
# checkout, so where it lies leaves no trace in the binaries.
build="$root/build-release-deb"
rm -rf "$build"
flags="-ffile-prefix-map=$root/= -fstack-protector-strong -D_FORTIFY_SOURCE=2"
say "building the Debian packages' binaries in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DGLYPHMILL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; say "configuring failed"; exit 1; }
mv "$build.configure.log" "$build/configure.log"
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 50 "$build/build.log" >&2; say "building failed"; exit 1; }
bash packaging/debian/build-debs.sh "$root" "$build" "$dist" "$version"

# ---- Windows builds ---------------------------------------------------------------
if [[ $windows -eq 0 ]]; then
  say "--deb-only: no Windows artifacts"
elif [[ -f scripts/release-windows.sh ]]; then
  bash scripts/release-windows.sh "$dist"
else
  say "no scripts/release-windows.sh: no Windows artifacts"
fi

# ---- Checksums --------------------------------------------------------------------
(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort | xargs -r sha256sum >SHA256SUMS)
say "release $version in $dist:"
(cd "$dist" && ls -l) >&2
