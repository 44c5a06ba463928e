#!/usr/bin/env bash
# Makes the two Debian packages of a release from a configured, built
# release tree:
#
#   glyphmill_VERSION_amd64.deb       the command, the module, the man page
#   gimp-glyphmill_VERSION_amd64.deb  the GIMP plug-in (needs the first)
#
#   build-debs.sh SOURCE_DIR BUILD_DIR OUT_DIR VERSION
#
# SOURCE_DATE_EPOCH (set by scripts/release.sh from the commit) dates every
# file, the changelog and the archives, so that the same commit gives the
# same bytes. The files come from `cmake --install` into a staging folder,
# stripped as dh_strip strips; Depends comes from dpkg-shlibdeps on the
# binaries of each package. Recommends, in glyphmill.control.in, names the
# libraries the command loads when a file first needs them (libspng0,
# libisal2, libtiff6, libgif7, libwebp7, libheif1, libjxl0.7, librsvg2-2,
# libswscale6: the packages its messages name when one is missing).
set -euo pipefail
source_dir="$1" build="$2" out="$3" version="$4"
: "${SOURCE_DATE_EPOCH:?build-debs.sh: SOURCE_DATE_EPOCH must be set}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
maintainer="$(sed -n 's/^Maintainer: //p' "$here/glyphmill.control.in")"
work="$build/debian"
rm -rf "$work"
mkdir -p "$work" "$out"
export LC_ALL=C TZ=UTC

stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/install.log"
for binary in usr/bin/glyphmill usr/lib/gimp/2.0/plug-ins/file-glyphmill usr/lib/glyphmill/Glyphmill.8be; do
  [[ -f "$stage/$binary" ]] || { echo "build-debs.sh: the build installed no /$binary" >&2; exit 1; }
done
(
  cd "$stage"
  strip --remove-section=.comment --remove-section=.note usr/bin/glyphmill usr/lib/gimp/2.0/plug-ins/file-glyphmill
  strip --remove-section=.comment --remove-section=.note --strip-unneeded usr/lib/glyphmill/Glyphmill.8be
  gzip -9n usr/share/man/man1/glyphmill.1
  # The Debian changelog, made from CHANGELOG.md, stands for it here, and
  # the copyright file for LICENSE.
  rm usr/share/doc/glyphmill/CHANGELOG.md usr/share/doc/glyphmill/LICENSE
)

# dpkg-shlibdeps reads the package names from debian/control.
printf 'Source: glyphmill\n\nPackage: glyphmill\nArchitecture: amd64\n\nPackage: gimp-glyphmill\nArchitecture: amd64\n' \
  >"$work/control"
mkdir -p "$work/shlibs/debian"
cp "$work/control" "$work/shlibs/debian/control"
depends_of() {
  (cd "$work/shlibs" && dpkg-shlibdeps -O "$@" 2>"$work/shlibdeps.log") | sed -n 's/^shlibs:Depends=//p'
}

# package  files (relative to the staging folder)...
make_package() {
  local package="$1"
  shift
  local root="$work/$package"
  mkdir -p "$root/DEBIAN"
  local file
  for file in "$@"; do
    mkdir -p "$root/$(dirname "$file")"
    cp -a "$stage/$file" "$root/$file"
  done
  local doc="$root/usr/share/doc/$package"
  mkdir -p "$doc"
  cp "$here/copyright" "$doc/copyright"
  python3 "$here/changelog.py" "$source_dir/CHANGELOG.md" glyphmill "$maintainer" "$version=$SOURCE_DATE_EPOCH" |
    gzip -9n >"$doc/changelog.gz"

  local binaries=()
  while IFS= read -r -d '' file; do
    if [[ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" == 7f454c46 ]]; then binaries+=("$file"); fi
  done < <(find "$root/usr" -type f -print0 | sort -z)
  local depends
  depends="$(depends_of "${binaries[@]}")"
  [[ -n "$depends" ]] || { cat "$work/shlibdeps.log" >&2; echo "build-debs.sh: dpkg-shlibdeps found no dependencies of $package" >&2; exit 1; }
  # PNG is loaded on first use too, for a faster start, but it is no option:
  # the command's own sample and most images are PNG, so its libraries are
  # depended on, not merely recommended.
  if [[ "$package" == glyphmill ]]; then depends="$depends, libisal2, libspng0"; fi

  find "$root" -type d -exec chmod 0755 {} +
  find "$root/usr" -type f -exec chmod 0644 {} +
  for file in "${binaries[@]}"; do
    [[ "$file" == */Glyphmill.8be ]] || chmod 0755 "$file"
  done
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$root/DEBIAN/md5sums"
  # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up,
  # and one for each folder.
  local size
  size="$(find "$root/usr" \( -type f -printf '%s\n' \) -o \( -type d -printf '1024\n' \) |
          awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')"
  sed -e "s/@VERSION@/$version/g" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    "$here/$package.control.in" >"$root/DEBIAN/control"
  chmod 0644 "$root/DEBIAN/control"
  find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_${version}_amd64.deb" >/dev/null
  echo "made $out/${package}_${version}_amd64.deb"
}

(cd "$stage" && find usr -type f ! -path 'usr/lib/gimp/*' | sort) >"$work/glyphmill.files"
mapfile -t command_files <"$work/glyphmill.files"
make_package glyphmill "${command_files[@]}"
make_package gimp-glyphmill usr/lib/gimp/2.0/plug-ins/file-glyphmill
