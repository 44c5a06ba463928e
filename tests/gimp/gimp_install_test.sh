#!/usr/bin/env bash
# `cmake --install` into a scratch prefix puts the plug-in in
# lib/gimp/2.0/plug-ins/ and the module in lib/glyphmill/, outside GIMP's
# plug-in folder; a user's plug-in folder that holds only a symbolic link to
# the installed plug-in (as the README says) gives GIMP an exporter that
# finds the installed module by itself and writes the build's text.
#
#   gimp_install_test.sh CMAKE BUILD GIMP_CONSOLE GLYPHMILL IMAGE
set -uo pipefail
cmake="$1" build="$2" gimp_console="$3" glyphmill="$4" image="$5"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
plug_in="$prefix/lib/gimp/2.0/plug-ins/file-glyphmill"
[[ -x "$plug_in" ]] || fail "lib/gimp/2.0/plug-ins/file-glyphmill is not installed"
[[ -f "$prefix/lib/glyphmill/Glyphmill.8be" ]] || fail "lib/glyphmill/Glyphmill.8be is not installed"
extra="$(find "$prefix/lib/gimp" -type f ! -path "$plug_in")"
[[ -z "$extra" ]] || fail "GIMP's plug-in folder holds more than the plug-in: $extra"

gimp_folder="$scratch/gimp"
mkdir -p "$gimp_folder"/{plug-ins,brushes,dynamics,fonts,gradients,mypaint-brushes,palettes,patterns,tool-presets}
ln -s "$plug_in" "$gimp_folder/plug-ins/file-glyphmill"
cat >"$gimp_folder/gimprc" <<RC
(plug-in-path "$gimp_folder/plug-ins:\${gimp_plug_in_dir}/plug-ins")
RC
out="$scratch/installed.txt"
env -u GLYPHMILL_GIMP_MODULE GIMP2_DIRECTORY="$gimp_folder" timeout 240 "$gimp_console" -i -n -d -f -b \
  "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$image\" \"$image\")))
          (dr (car (gimp-image-get-active-drawable img))))
     (file-glyphmill-save RUN-NONINTERACTIVE img dr \"$out\" \"$out\"))" \
  -b '(gimp-quit 0)' >"$scratch/gimp.log" 2>&1
"$glyphmill" "$image" -q -o "$scratch/built.txt" || fail "glyphmill could not export $image"
if [[ ! -s "$out" ]]; then
  fail "the installed plug-in wrote no text"
  cat "$scratch/gimp.log"
elif ! cmp -s "$out" "$scratch/built.txt"; then
  fail "the installed plug-in's text differs from glyphmill's"
fi
exit $failed
