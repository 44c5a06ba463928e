#!/usr/bin/env bash
# Writes the seed corpora in fuzz/corpus/ anew. The seeds are committed; run
# this only to change them. Needs a configured and built tree (for the
# module's own resources) and netpbm plus libjpeg-turbo-progs for the images.
#
#   fuzz/make-seeds.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: make-seeds.sh BUILD_DIR}"
corpus="$here/corpus"
generated="$build/resources/generated"
module="$build/Glyphmill.8be"

reset() { rm -rf "${corpus:?}/$1"; mkdir -p "$corpus/$1"; }

# ---- Resources: the module's own, and cut versions of them ------------------------
reset property_list
reset terminology
reset resource_image
cp "$generated/pipl.bin" "$corpus/property_list/pipl"
head -c 100 "$generated/pipl.bin" >"$corpus/property_list/pipl-cut"
printf 'in (PSHOP_ImageMode, GrayScaleMode,IndexedColorMode, RGBMode)' >"$corpus/property_list/enable-expression"
cp "$generated/aete.bin" "$corpus/terminology/aete"
head -c 40 "$generated/aete.bin" >"$corpus/terminology/aete-cut"
objcopy -O binary --only-section=.glyphmill_rsrc "$module" "$corpus/resource_image/image"
head -c 64 "$corpus/resource_image/image" >"$corpus/resource_image/image-cut"
# A tiny ELF with the resource section, as a module file is read.
printf 'int main(void){return 0;}' >"$build/seed-elf.c"
cc -c -o "$build/seed-elf.o" "$build/seed-elf.c"
objcopy --add-section .glyphmill_rsrc="$corpus/resource_image/image" "$build/seed-elf.o" "$corpus/resource_image/elf-object"
rm -f "$build/seed-elf.c" "$build/seed-elf.o"

# ---- Images: small files of every format the readers take ----------------------------
reset image_readers
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The first byte of a seed chooses the file name (bit 7: ".tga") and alpha (bit 0).
seed() { { printf "\\x$1"; cat "$3"; } >"$corpus/image_readers/$2"; }
printf 'P6\n4 3\n255\n' >"$work/rgb.ppm"
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 23) % 256 for i in range(36)))" >>"$work/rgb.ppm"
printf 'P5\n4 3\n255\n' >"$work/gray.pgm"
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 41) % 256 for i in range(12)))" >>"$work/gray.pgm"
printf 'P5\n4 3\n65535\n' >"$work/gray16.pgm"
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 41) % 256 for i in range(24)))" >>"$work/gray16.pgm"
seed 00 ppm "$work/rgb.ppm"
seed 00 pgm "$work/gray.pgm"
pnmtopng "$work/rgb.ppm" >"$work/a" && seed 00 png-rgb "$work/a"
pnmtopng "$work/gray16.pgm" >"$work/a" && seed 00 png-gray16 "$work/a"
pnmtopng -alpha="$work/gray.pgm" "$work/rgb.ppm" >"$work/a" && seed 01 png-rgba "$work/a"
ppmtobmp "$work/rgb.ppm" >"$work/a" 2>/dev/null && seed 00 bmp "$work/a"
pamtogif "$work/rgb.ppm" >"$work/a" 2>/dev/null && seed 00 gif "$work/a"
pamtotga "$work/rgb.ppm" >"$work/a" 2>/dev/null && seed 80 tga "$work/a"
pnmtotiff "$work/rgb.ppm" >"$work/a" 2>/dev/null && seed 00 tiff-rgb "$work/a"
pnmtotiffcmyk "$work/rgb.ppm" >"$work/a" 2>/dev/null && seed 00 tiff-cmyk "$work/a"
cjpeg -quality 90 "$work/rgb.ppm" >"$work/a" && seed 00 jpeg-rgb "$work/a"
cjpeg -grayscale "$work/gray.pgm" >"$work/a" && seed 00 jpeg-gray "$work/a"
# A minimal PSD composite: 4 x 3, 3 channels, raw.
python3 - "$work/a" <<'PY'
import struct, sys
w, h, c = 4, 3, 3
data = b"8BPS" + struct.pack(">H6xHIIHH", 1, c, h, w, 8, 3)
data += struct.pack(">I", 0) * 3 + struct.pack(">H", 0)
data += bytes((i * 29) % 256 for i in range(w * h * c))
open(sys.argv[1], "wb").write(data)
PY
seed 00 psd "$work/a"
# WebP, AVIF, HEIC and JPEG XL: the command tests' small files
# (tests/cli/images/make-images.sh makes them).
photos="$here/../tests/cli/images"
for file in "$photos"/*.webp "$photos"/*.avif "$photos"/*.heic "$photos"/*.jxl; do
  name="$(basename "$file")"
  alpha=00
  [[ "$name" == rgba-* || "$name" == animated.* ]] && alpha=01
  seed "$alpha" "${name##*.}-${name%.*}" "$file"
done

# ---- Byte programs for the module's own targets ------------------------------------------
reset pstring
reset output_path
reset plugin_main
python3 - "$corpus" <<'PY'
import struct, sys, os
corpus = sys.argv[1]
def put(target, name, data):
    open(os.path.join(corpus, target, name), "wb").write(bytes(data))
def text(s, wide=False):
    b = s.encode("latin-1")
    return (struct.pack("<H", len(b)) if wide else bytes([len(b)])) + b

# PString programs: four starting strings (length-prefixed up to 256 bytes, so
# the count takes two bytes), then operations (op byte: low 3 bits the kind,
# next 2 bits the destination).
starts = text("", True) + text("\x06photo.", True) + text("\xff" + "x" * 255, True) + text("\x04a^1b", True)
put("pstring", "append-and-substitute",
    starts + bytes([0x01]) + text("txt", True) + struct.pack("<I", 0) + struct.pack("<I", 3)
    + bytes([0x04 | (3 << 3), 1, 0, 4]) + bytes([0x03 | (2 << 3), ord("!")]))
put("pstring", "format-decimal", starts + bytes([0x06]) + struct.pack("<II", 2**31 + 3, 2**31) + bytes([0, 1]) + struct.pack("<I", 1))

# Output path programs: host suite?, negative sizes?, failing lock?, platform?,
# the filename bytes, askUser, kept, recorded?, recorded bytes, cancel, path, title.
def filename(name):
    b = name.encode("latin-1")
    return text(chr(len(b)) + name, True)
put("output_path", "document-no-dialog", [0, 0, 0, 1] + list(filename("C:\\pics\\photo.psd")) + [0, 0, 0, 1] + list(text("", True)) + [0])
put("output_path", "recorded-folder", [1, 0, 0, 1] + list(filename("photo.psd")) + [0, 0, 1] + list(text("D:\\out\\\0\0", True)) + [1])
put("output_path", "dialog-kept", [1, 0, 0, 1] + list(filename("photo.psd")) + [1, 0, 0, 0] + list(text("C:\\pics\\photo.txt", True)) + list(text("photo.txt", True)))

# PluginMain programs (see PluginMainFuzz.cpp for the order of choices).
usable_handles = [255, 0, 0, 0, 0, 0, 0]
usable_descriptors = [255, 0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0]
bands = [255, 0] + [0xDC, 0xFF] + [0]
def document(mode, rows, cols, planes, name):
    return (list(struct.pack("<I", mode + 2)) + list(struct.pack("<I", rows)) + list(struct.pack("<I", cols))
            + list(struct.pack("<I", planes)) + [7] + list(text(name)) + [0] + list(struct.pack("<I", 4000)))
faults = [0, 0, 0, 0, 0, 0]
run_export = [1, 0x0F]
put("plugin_main", "rgb-export", usable_handles + usable_descriptors + bands + document(3, 5, 4, 3, "photo.psd") + faults + run_export)
put("plugin_main", "local-handles", [0] + [0] * 6 + [0] * 13 + bands + document(1, 3, 2, 1, "gray.psd") + faults + run_export)
three = [3, 0x24, 1, 1] + list(text("out/")) + [2, 1] + list(struct.pack("<I", 0)) + [0x01, 0, 0x01, 0, 0]
put("plugin_main", "replay-into-folder", usable_handles + usable_descriptors + bands + document(1, 6, 3, 1, "doc.psd") + faults + three)
PY
for target in pstring output_path property_list terminology resource_image plugin_main image_readers; do
  mkdir -p "$here/regressions/$target"
  touch "$here/regressions/$target/.gitkeep"
done
ls -l "$corpus"/*
