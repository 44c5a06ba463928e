#!/usr/bin/env bash
# Redraws docs/gimp-export.png, the README's picture of the GIMP plug-in:
# GIMP 2.10 on a virtual display (Xvfb, 1280 x 860, no window manager)
# with the bundled sample open, its File > Export As... dialog, and
# "Glyphmill text picture" picked in "Select File Type" (xdotool clicks the
# expander and a row of the list, then types the type's name, which GTK's
# list search selects). ImageMagick's `import` takes the screen and crops
# it to the dialog. Then Export is clicked, and the text GIMP wrote must
# equal glyphmill's of the same image (after GIMP's question whether to
# export with a name whose extension its own text exporter claims).
#
#   scripts/gimp-screenshot.sh [BUILD]    (default: build, with the plug-in built)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
[[ -x "$build/gimp-plug-ins/file-glyphmill" ]] || { echo "gimp-screenshot.sh: build the plug-in in $build first" >&2; exit 1; }
for tool in Xvfb xdotool import gimp-2.10; do
  command -v "$tool" >/dev/null || { echo "gimp-screenshot.sh: $tool is needed (scripts/setup.sh)" >&2; exit 1; }
done

scratch="$(mktemp -d -t glyphmill-screenshot.XXXXXX)"
xvfb_pid="" gimp_pid=""
cleanup() {
  [[ -n "$gimp_pid" ]] && kill "$gimp_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

gimp_folder="$scratch/gimp"
mkdir -p "$gimp_folder"/{brushes,dynamics,fonts,gradients,mypaint-brushes,palettes,patterns,tool-presets}
printf '(plug-in-path "%s:${gimp_plug_in_dir}/plug-ins")\n' "$build/gimp-plug-ins" >"$gimp_folder/gimprc"
mkdir "$scratch/pictures"
cp "$root/samples/lighthouse.png" "$scratch/pictures/"

Xvfb -displayfd 9 -screen 0 1280x860x24 -nolisten tcp 9>"$scratch/display" </dev/null >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$scratch/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"

GIMP2_DIRECTORY="$gimp_folder" gimp-2.10 -n -d -f -s "$scratch/pictures/lighthouse.png" >"$scratch/gimp.log" 2>&1 &
gimp_pid=$!
main="$(timeout 120 xdotool search --sync --name "lighthouse" | head -n 1)"
sleep 3
xdotool windowfocus --sync "$main"
xdotool key ctrl+shift+e
dialog="$(timeout 60 xdotool search --sync --name "Export Image" | head -n 1)"
sleep 2
xdotool windowfocus --sync "$dialog"
# The expander "Select File Type (By Extension)", then a row of the list it opens.
xdotool mousemove --window "$dialog" 30 566 click 1
sleep 1.5
xdotool mousemove --window "$dialog" 100 473 click 1
sleep 0.8
xdotool type --delay 80 "Glyphmill"
sleep 7  # the list's search box closes by itself
eval "$(xdotool getwindowgeometry --shell "$dialog")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$root/docs/gimp-export.png"
echo "wrote docs/gimp-export.png"

xdotool mousemove --window "$dialog" $((WIDTH - 60)) $((HEIGHT - 32)) click 1  # Export
# ".txt" stays GIMP's own text exporter's when a name alone chooses, so GIMP
# asks whether to export with this name all the same: Save.
confirm="$(timeout 30 xdotool search --sync --name "Extension Mismatch" | head -n 1)"
xdotool windowfocus --sync "$confirm"
xdotool key Return
for _ in $(seq 100); do [[ -s "$scratch/pictures/lighthouse.txt" ]] && break; sleep 0.2; done
"$build/glyphmill" "$scratch/pictures/lighthouse.png" -q -o "$scratch/glyphmill.txt"
if cmp -s "$scratch/pictures/lighthouse.txt" "$scratch/glyphmill.txt"; then
  echo "the export from the dialog equals glyphmill's text"
else
  echo "gimp-screenshot.sh: the export from the dialog did not write glyphmill's text" >&2
  exit 1
fi
