#!/usr/bin/env bash
# The release's Debian packages installed as a user installs them, on this
# machine, then removed: apt-get resolves their dependencies (the command's
# package alone pulls in no GIMP library); the command works from PATH, its
# man page renders, GIMP finds the plug-in with no configuration and exports
# the command's text byte for byte; a missing library on first use is named
# by the package the command's package recommends; the versions agree; lintian
# finds no error; and removing both leaves none of their files behind.
#
#   deb_install_test.sh SOURCE_DIR DIST_DIR
#
# Needs root (apt-get install). It refuses to run when either package is
# already installed, and removes what it installed however it ends.
set -uo pipefail
source_dir="$(cd "$1" && pwd)" dist="$(cd "$2" && pwd)"
version="$(sed -n 's/^project(Glyphmill VERSION \([0-9][0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")"
command_deb="$dist/glyphmill_${version}_amd64.deb"
plugin_deb="$dist/gimp-glyphmill_${version}_amd64.deb"
packages=(glyphmill gimp-glyphmill)
scratch="$(mktemp -d)"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
step() { echo "--- $*"; }
export LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive
apt_get=(apt-get -qq -o DPkg::Lock::Timeout=300)

[[ $(id -u) -eq 0 ]] || { echo "deb_install_test.sh: needs root, to install the packages"; exit 1; }
for deb in "$command_deb" "$plugin_deb"; do
  [[ -f "$deb" ]] || { echo "deb_install_test.sh: no $deb (run scripts/release.sh first)"; exit 1; }
done
installed() { [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == [ih][iHUFWt]* ]]; }
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "deb_install_test.sh: $package is installed on this machine already; the test installs and removes it, so remove it first"
    exit 1
  fi
done
# What apt-get installs along with ours (a dependency or a recommended
# library not yet there), as it plans it, is removed again with them.
"${apt_get[@]}" -s install "$command_deb" "$plugin_deb" 2>/dev/null |
  awk '$1 == "Inst" && $2 != "glyphmill" && $2 != "gimp-glyphmill" { print $2 }' >"$scratch/along"
pulled_in() {
  local package
  while IFS= read -r package; do
    if installed "$package"; then echo "$package"; fi
  done <"$scratch/along"
}
remove_packages() {
  local package
  for package in "${packages[@]}"; do
    if installed "$package"; then "${apt_get[@]}" remove -y "$package" >/dev/null 2>&1 || true; fi
  done
  local extra
  mapfile -t extra < <(pulled_in)
  if [[ ${#extra[@]} -gt 0 ]]; then "${apt_get[@]}" remove -y "${extra[@]}" >/dev/null 2>&1 || true; fi
}
trap 'remove_packages; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

field() { dpkg-deb --field "$1" "$2"; }

step "SHA256SUMS: every artifact, every sum right"
if [[ -f "$dist/SHA256SUMS" ]]; then
  (cd "$dist" && sha256sum --check --strict --quiet SHA256SUMS) || fail "a sum in SHA256SUMS does not match its file"
  listed="$(awk '{ print $2 }' "$dist/SHA256SUMS" | sed 's/^\*//' | sort)"
  present="$(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort)"
  [[ "$listed" == "$present" ]] || fail "SHA256SUMS lists '$(echo $listed)', dist/ holds '$(echo $present)'"
else
  fail "no SHA256SUMS in $dist"
fi

step "control files: the version, Depends, Recommends"
for deb in "$command_deb" "$plugin_deb"; do
  [[ "$(field "$deb" Version)" == "$version" ]] || fail "$(basename "$deb") has Version $(field "$deb" Version), not $version"
done
[[ "$(field "$plugin_deb" Depends)" == "glyphmill (= $version), "* ]] ||
  fail "gimp-glyphmill does not depend on glyphmill (= $version): $(field "$plugin_deb" Depends)"
[[ "$(field "$plugin_deb" Enhances)" == gimp ]] || fail "gimp-glyphmill does not enhance gimp"
[[ "$(field "$plugin_deb" Depends)" == *libgimp2.0* ]] || fail "gimp-glyphmill does not depend on libgimp2.0"
# Everything the command's package pulls in, recommended packages aside:
# none of GIMP's libraries.
read -r -a command_depends <<<"$(field "$command_deb" Depends | sed 's/([^)]*)//g; s/,/ /g; s/|/ /g')"
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
  "${command_depends[@]}" 2>/dev/null | sed -n 's/^\([^ <][^ ]*\)$/\1/p' | sort -u >"$scratch/closure"
gimp_libraries="$(grep -E '^(libgimp|libgegl|libbabl|gimp)' "$scratch/closure")"
[[ -z "$gimp_libraries" ]] || fail "glyphmill's dependencies pull in GIMP's libraries: $gimp_libraries"
echo "glyphmill Depends: $(field "$command_deb" Depends)"
echo "glyphmill Recommends: $(field "$command_deb" Recommends)"
echo "  $(wc -l <"$scratch/closure") packages in its dependency closure, none of GIMP's"
"${apt_get[@]}" -s install "$command_deb" >"$scratch/simulated" 2>&1 || fail "apt-get -s install of glyphmill alone failed: $(cat "$scratch/simulated")"
if grep -E '^Inst (libgimp|libgegl|libbabl)' "$scratch/simulated"; then fail "installing glyphmill alone would install GIMP's libraries"; fi

step "lintian"
if command -v lintian >/dev/null; then
  lintian --display-info --tag-display-limit 0 "$command_deb" "$plugin_deb" >"$scratch/lintian" 2>&1
  cat "$scratch/lintian"
  if grep -q '^E: ' "$scratch/lintian"; then fail "lintian reports errors"; fi
else
  fail "lintian is not installed (scripts/debian-packages.txt)"
fi

step "apt-get install of both packages"
if ! "${apt_get[@]}" install -y "$command_deb" "$plugin_deb" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  fail "apt-get install did not install the packages"
  exit 1
fi
pulled_in | sed 's/^/installed along: /'
for package in "${packages[@]}"; do
  dpkg-query -L "$package" | sort >"$scratch/$package.list"
  # The package's own files (not the folders it shares with others).
  while IFS= read -r path; do
    [[ -d "$path" && ! -L "$path" ]] || echo "$path"
  done <"$scratch/$package.list" >"$scratch/$package.files"
done
[[ "$(command -v glyphmill)" == /usr/bin/glyphmill ]] || fail "glyphmill on PATH is $(command -v glyphmill), not /usr/bin/glyphmill"
for file in /usr/bin/glyphmill /usr/lib/glyphmill/Glyphmill.8be /usr/share/man/man1/glyphmill.1.gz \
            /usr/share/doc/glyphmill/copyright /usr/share/doc/glyphmill/changelog.gz; do
  grep -qx "$file" "$scratch/glyphmill.files" || fail "glyphmill does not install $file"
done
for file in /usr/lib/gimp/2.0/plug-ins/file-glyphmill /usr/share/doc/gimp-glyphmill/copyright \
            /usr/share/doc/gimp-glyphmill/changelog.gz; do
  grep -qx "$file" "$scratch/gimp-glyphmill.files" || fail "gimp-glyphmill does not install $file"
done

step "the version"
for package in "${packages[@]}"; do
  logged="$(zcat "/usr/share/doc/$package/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)"
  [[ "$logged" == "$version" ]] || fail "$package's changelog.gz is not a Debian changelog of $version: $logged"
done
glyphmill --version >"$scratch/version" 2>&1 || fail "glyphmill --version ended with $?"
cat "$scratch/version"
[[ "$(head -n 1 "$scratch/version")" == "glyphmill $version "* ]] || fail "glyphmill --version does not name $version first"
grep -qx "module: Version .*" "$scratch/version" || fail "glyphmill --version shows no module version line"
grep -qx "module file: /usr/lib/glyphmill/Glyphmill.8be" "$scratch/version" ||
  fail "glyphmill --version did not find the installed module"

step "glyphmill photo.jpg --fit -o - from PATH"
convert "$source_dir/samples/lighthouse.png" -quality 90 "$scratch/photo.jpg"
cp "$source_dir/samples/lighthouse.png" "$scratch/photo.png"
(cd "$scratch" && COLUMNS=72 setsid glyphmill photo.jpg --fit -o - >fit.txt 2>fit.err </dev/null) ||
  fail "glyphmill photo.jpg --fit -o - failed: $(cat "$scratch/fit.err")"
lines="$(wc -l <"$scratch/fit.txt")"
width="$(head -n 1 "$scratch/fit.txt" | tr -d '\n' | wc -c)"
[[ $lines -gt 10 && $width -eq 72 ]] || fail "--fit wrote $lines lines of $width characters, not lines of the 72 columns asked"
head -n 5 "$scratch/fit.txt"

step "man glyphmill"
[[ "$(man -w glyphmill 2>&1)" == /usr/share/man/man1/glyphmill.1.gz ]] || fail "man -w glyphmill says $(man -w glyphmill 2>&1)"
MANWIDTH=80 MAN_KEEP_FORMATTING=0 man glyphmill 2>"$scratch/man.err" | col -b >"$scratch/man.txt"
grep -q '^NAME' "$scratch/man.txt" && grep -q 'glyphmill' "$scratch/man.txt" && grep -q "Glyphmill $version" "$scratch/man.txt" ||
  fail "man glyphmill did not render the page: $(head -c 400 "$scratch/man.txt") $(cat "$scratch/man.err")"
[[ ! -s "$scratch/man.err" ]] || fail "man glyphmill warned: $(cat "$scratch/man.err")"

step "GIMP finds the installed plug-in and exports glyphmill's text"
gimp_folder="$scratch/gimp"  # a GIMP folder of the test's own, with no gimprc
mkdir -p "$gimp_folder"
gimp_text="$scratch/gimp.txt"
env -u GLYPHMILL_GIMP_MODULE GIMP2_DIRECTORY="$gimp_folder" timeout 240 gimp-console-2.10 -i -n -d -f -b \
  "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$scratch/photo.png\" \"$scratch/photo.png\")))
          (dr (car (gimp-image-get-active-drawable img))))
     (file-glyphmill-save RUN-NONINTERACTIVE img dr \"$gimp_text\" \"$gimp_text\"))" \
  -b '(gimp-quit 0)' >"$scratch/gimp.log" 2>&1 </dev/null
glyphmill "$scratch/photo.png" -q -o "$scratch/command.txt" || fail "glyphmill could not export photo.png"
if [[ ! -s "$gimp_text" ]]; then
  cat "$scratch/gimp.log"
  fail "GIMP exported no text through file-glyphmill-save"
elif ! cmp -s "$gimp_text" "$scratch/command.txt"; then
  fail "GIMP's text through the installed plug-in differs from glyphmill's"
fi

step "a library loaded on first use, missing, is named by its package, which glyphmill depends on or recommends"
# soname  sample  options: each library hidden in turn (an empty file bound
# over it in a private mount namespace) while the command reads the sample
# (a path in the source tree, or in the scratch folder).
convert "$source_dir/samples/lighthouse.png" "$scratch/photo.tif"
convert "$source_dir/samples/lighthouse.png" "$scratch/photo.gif"
recommends=" $(field "$command_deb" Recommends | sed 's/([^)]*)//g; s/,/ /g') "
wanted="$recommends$(field "$command_deb" Depends | sed 's/([^)]*)//g; s/,/ /g') "
named=" "
while read -r soname sample options; do
  library="$(ldconfig -p | awk -v so="$soname" '$1 == so && $2 ~ /x86-64/ { print $NF; exit }')"
  if [[ -z "$library" ]]; then
    fail "$soname is not installed, so its message cannot be checked"
    continue
  fi
  target="$(readlink -f "$library")"
  owner="$(dpkg-query -S "$target" 2>/dev/null || dpkg-query -S "$library" 2>/dev/null)"
  owner="${owner%%:*}"
  # shellcheck disable=SC2086
  [[ -e "$scratch/$sample" ]] && sample="$scratch/$sample" || sample="$source_dir/$sample"
  message="$(unshare -m sh -c 'mount --bind /dev/null "$1" && shift && exec glyphmill "$@"' sh "$target" \
             "$sample" $options -q -o "$scratch/hidden.txt" 2>&1 >/dev/null)"
  echo "$soname hidden: $message"
  [[ "$message" =~ (^|[^a-z0-9.])"$owner"([^a-z0-9.]|$) ]] || fail "with $soname missing, the message does not name $owner, its package"
  [[ "$wanted" == *" $owner "* ]] || fail "$owner, which the command loads on first use, is neither among glyphmill's Depends nor its Recommends"
  named+="$owner "
done <<'CASES'
libspng.so.0 samples/lighthouse.png
libisal.so.2 samples/lighthouse.png
libtiff.so.6 photo.tif
libgif.so.7 photo.gif
libwebp.so.7 tests/cli/images/rgb-lossy.webp
libheif.so.1 tests/cli/images/rgb-lossy.heic
libjxl.so.0.7 tests/cli/images/rgb-lossless.jxl
librsvg-2.so.2 tests/cli/images/dune.svg
libswscale.so.6 samples/lighthouse.png --width 40
CASES
for package in $recommends; do
  [[ "$named" == *" $package "* ]] || fail "glyphmill recommends $package, and no message of the command names it"
done

step "apt-get remove of both packages leaves none of their files"
"${apt_get[@]}" remove -y "${packages[@]}" >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "apt-get remove failed"; }
for package in "${packages[@]}"; do
  installed "$package" && fail "$package is still installed after apt-get remove"
  while IFS= read -r path; do
    if [[ -e "$path" || -L "$path" ]]; then
      fail "$path of $package is left after apt-get remove"
    fi
  done <"$scratch/$package.files"
  # Its folders too, unless another package still holds files there.
  while IFS= read -r path; do
    [[ "$path" == /. ]] && continue
    if [[ -d "$path" && -z "$(dpkg-query -S "$path" 2>/dev/null)" ]]; then
      fail "the folder $path of $package is left after apt-get remove"
    fi
  done <"$scratch/$package.list"
done

remove_packages
[[ -z "$(pulled_in)" ]] || fail "packages left installed after the test: $(pulled_in | tr '\n' ' ')"

[[ $failed -eq 0 ]] && echo "the Debian packages install, work and remove cleanly"
exit $failed
