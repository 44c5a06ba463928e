#!/usr/bin/env bash
# The plug-in in GIMP itself: one headless gimp-console-2.10 start makes
# images of every kind, exports each through file-glyphmill-save and as a
# PNG of the image as it shows, and tries the failures. Each text must equal,
# byte for byte, what glyphmill writes of the PNG; each failure must be an
# execution error whose message names the file, with nothing lost; an
# export stopped by SIGTERM keeps the old text and leaves no temporary file.
#
#   gimp_export_test.sh GIMP_CONSOLE PLUG_IN_FOLDER GLYPHMILL
set -uo pipefail
gimp_console="$1" plug_in_folder="$2" glyphmill="$3"
scratch="$(mktemp -d)"
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A GIMP folder of the test's own: the user's is never read or written.
gimp_folder="$scratch/gimp"
mkdir -p "$gimp_folder"/{brushes,dynamics,fonts,gradients,mypaint-brushes,palettes,patterns,tool-presets}
cat >"$gimp_folder/gimprc" <<RC
(plug-in-path "$plug_in_folder:\${gimp_plug_in_dir}/plug-ins")
RC
out="$scratch/out"
mkdir -p "$out"

# The unwritable folder: permissions do not bind root, a folder of /sys does.
if [[ $(id -u) -eq 0 ]]; then
  unwritable="/sys/glyphmill-test-$$.txt"
else
  mkdir "$out/locked" && chmod 555 "$out/locked"
  unwritable="$out/locked/picture.txt"
fi
printf 'old text\n' >"$out/readonly.txt"
chmod 444 "$out/readonly.txt"

cat >"$scratch/make.scm" <<SCM
(define (at name) (string-append "$out/" name))
(define (plasma-layer img w h type seed)
  (let ((layer (car (gimp-layer-new img w h type "plasma" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img layer 0 -1)
    (plug-in-plasma RUN-NONINTERACTIVE img layer seed 3.0)
    layer))
(define (plasma-image w h type seed)
  (let ((img (car (gimp-image-new w h (if (= type GRAY-IMAGE) GRAY RGB)))))
    (plasma-layer img w h type seed)
    img))
(define (drawable img) (car (gimp-image-get-active-drawable img)))
(define (glyphmill img name)
  (file-glyphmill-save RUN-NONINTERACTIVE img (drawable img) (at (string-append name ".txt"))
                       (at (string-append name ".txt"))))
(define (png img layer name)
  (file-png-save2 RUN-NONINTERACTIVE img layer (at (string-append name ".png")) (at (string-append name ".png"))
                  0 9 0 0 0 0 0 0 0))
; What GIMP shows: a layer made from the image's projection, alpha kept.
(define (visible-png img name)
  (let ((shown (car (gimp-layer-new-from-visible img img "shown"))))
    (gimp-image-insert-layer img shown 0 0)
    (png img shown name)))
; Alpha from the pixels' own lightness, 0 to 255.
(define (alpha-from-lightness layer)
  (gimp-layer-add-mask layer (car (gimp-layer-create-mask layer ADD-MASK-COPY)))
  (gimp-layer-remove-mask layer MASK-APPLY))
(define (count-images) (car (gimp-image-list)))

(let ((img (plasma-image 67 41 RGB-IMAGE 1)))
  (glyphmill img "rgb") (png img (drawable img) "rgb"))
(let ((img (plasma-image 67 41 RGB-IMAGE 2)))
  (gimp-image-convert-grayscale img)
  (glyphmill img "gray") (png img (drawable img) "gray"))
(let ((img (plasma-image 67 41 RGB-IMAGE 3)))
  (gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 37 FALSE FALSE "")
  (glyphmill img "indexed") (png img (drawable img) "indexed"))
(let ((img (plasma-image 67 41 RGBA-IMAGE 4)))
  (alpha-from-lightness (drawable img))
  (glyphmill img "rgba") (png img (drawable img) "rgba"))
(let ((img (plasma-image 67 41 RGB-IMAGE 5)))
  (gimp-image-convert-precision img PRECISION-U16-GAMMA)
  (plug-in-gauss RUN-NONINTERACTIVE img (drawable img) 4 4 0)
  (glyphmill img "deep16") (png img (drawable img) "deep16"))
(let ((img (plasma-image 67 41 RGBA-IMAGE 6)))
  (alpha-from-lightness (drawable img))
  (gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 50 FALSE FALSE "")
  (glyphmill img "indexed-alpha") (visible-png img "indexed-alpha"))
; Three layers: a hidden one, a smaller one moved and half opaque in
; multiply mode, and the background.
(let* ((img (plasma-image 67 41 RGB-IMAGE 7))
       (small (plasma-layer img 30 20 RGBA-IMAGE 8))
       (hidden (plasma-layer img 67 41 RGB-IMAGE 9))
       (before (count-images)))
  (gimp-layer-set-offsets small 40 25)
  (gimp-layer-set-opacity small 60)
  (gimp-layer-set-mode small LAYER-MODE-MULTIPLY)
  (gimp-item-set-visible hidden FALSE)
  (glyphmill img "layers")
  (gimp-message (string-append "layers-kept " (number->string (car (gimp-image-get-layers img)))
                               " images-kept " (number->string (- (count-images) before))))
  (visible-png img "layers"))
; A moved layer alone, smaller than the image: the rest shows transparent.
(let* ((img (car (gimp-image-new 50 30 RGB)))
       (layer (plasma-layer img 20 10 RGB-IMAGE 10)))
  (gimp-layer-set-offsets layer 5 12)
  (glyphmill img "offset") (visible-png img "offset"))
SCM

failure() { # NAME PATH: a script that exports a small image to PATH
  cat >"$scratch/$1.scm" <<SCM
(let* ((img (car (gimp-image-new 8 4 RGB)))
       (layer (car (gimp-layer-new img 8 4 RGB-IMAGE "x" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img layer 0 0)
  (file-glyphmill-save RUN-NONINTERACTIVE img layer "$2" "$2"))
SCM
}
# Stopped while it writes: a large image, its old text in the way.
printf 'old text\n' >"$out/stopped.txt"
cat >"$scratch/stop.scm" <<SCM
(let* ((img (car (gimp-image-new 8000 6000 RGB)))
       (layer (car (gimp-layer-new img 8000 6000 RGB-IMAGE "x" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img layer 0 0)
  (gimp-drawable-fill layer FILL-FOREGROUND)
  (file-glyphmill-save RUN-NONINTERACTIVE img layer "$out/stopped.txt" "$out/stopped.txt"))
SCM
failure unwritable "$unwritable"
failure readonly "$out/readonly.txt"
failure not-txt "$out/picture.png"

GIMP2_DIRECTORY="$gimp_folder" timeout 240 "$gimp_console" -i -n -d -f \
  -b "(load \"$scratch/make.scm\")" -b "(load \"$scratch/unwritable.scm\")" -b "(load \"$scratch/readonly.scm\")" \
  -b "(load \"$scratch/not-txt.scm\")" -b "(load \"$scratch/stop.scm\")" -b '(gimp-quit 0)' \
  >"$scratch/gimp.log" 2>&1 &
runner=$!
# The stop: SIGTERM to this GIMP's plug-in process once the module's
# temporary file is there.
stopped=0
while kill -0 "$runner" 2>/dev/null && [[ $stopped -eq 0 ]]; do
  if compgen -G "$out/stopped.txt.glyphmill-*.tmp" >/dev/null; then
    gimp_pid="$(pgrep -P "$runner" | head -n 1)"
    plug_in_pid="$([[ -n "$gimp_pid" ]] && pgrep -P "$gimp_pid" -x file-glyphmill | head -n 1)"
    [[ -n "$plug_in_pid" ]] && kill -TERM "$plug_in_pid" && stopped=1
  fi
  sleep 0.02
done
wait "$runner"
log="$(tr '\n' ' ' <"$scratch/gimp.log")"

for name in rgb gray indexed rgba deep16 indexed-alpha layers offset; do
  if [[ ! -s "$out/$name.txt" || ! -s "$out/$name.png" ]]; then
    fail "$name: GIMP did not write $name.txt and $name.png"
    continue
  fi
  if ! "$glyphmill" "$out/$name.png" -q -o "$out/$name-glyphmill.txt"; then
    fail "$name: glyphmill could not export $name.png"
  elif ! cmp -s "$out/$name.txt" "$out/$name-glyphmill.txt"; then
    fail "$name: the plug-in's text differs from glyphmill's of the same pixels"
  fi
done
[[ "$(head -c 1 "$out/rgb.txt" | wc -c)" -eq 1 && "$(head -n 1 "$out/rgb.txt" | wc -c)" -eq $((67 * 3 + 1)) ]] ||
  fail "rgb.txt does not hold three characters a pixel"
[[ "$(wc -l <"$out/rgb.txt")" -eq 41 ]] || fail "rgb.txt does not hold one line a row"
[[ "$log" == *"layers-kept 3 images-kept 0"* ]] || fail "the exported image was changed, or its copy kept"

# Each failure: an execution error whose message names the file.
expect_error() { # WHAT PATH REASON
  [[ "$log" == *"Procedure execution of file-glyphmill-save failed: $2"*"$3"* ]] ||
    fail "$1: no execution error naming $2 ($3)"
}
expect_error "unwritable folder" "$unwritable" "could not be replaced or created"
expect_error "read-only text" "$out/readonly.txt" "could not be replaced or created: the old file is read-only"
expect_error "name without .txt" "$out/picture.png" "would write $out/picture.txt instead"
[[ "$(cat "$out/readonly.txt")" == "old text" ]] || fail "the read-only text was changed"
[[ ! -e "$out/picture.txt" && ! -e "$out/picture.png" ]] || fail "the refused name wrote a file"
[[ ! -e "$unwritable" ]] || fail "$unwritable was written"
if [[ $stopped -eq 1 ]]; then
  [[ "$(cat "$out/stopped.txt")" == "old text" ]] || fail "a stopped export changed the old text"
  ! compgen -G "$out/stopped.txt.glyphmill-*.tmp" >/dev/null || fail "a stopped export left its temporary file"
else
  echo "not checked: a stopped export (it ended before its temporary file was seen)"
fi
leftovers="$(find "$out" -name '*.txt' ! -name '*-glyphmill.txt' | sed "s|$out/||" | sort | tr '\n' ' ')"
[[ "$leftovers" == "deep16.txt gray.txt indexed-alpha.txt indexed.txt layers.txt offset.txt readonly.txt rgb.txt rgba.txt stopped.txt " ]] ||
  fail "unexpected texts in the output folder: $leftovers"

if [[ $failed -ne 0 ]]; then
  echo "--- GIMP's output:"
  cat "$scratch/gimp.log"
fi
exit $failed
