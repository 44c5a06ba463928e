#!/usr/bin/env bash
# Writes the WebP, AVIF, HEIC and JPEG XL test images in this folder anew
# with the formats' own encoders (Debian's webp, libavif-bin,
# libheif-examples and libjxl-tools). The images are committed; run this only
# to change them. Their pixels are the tests' Pattern(7, 5, planes): sample
# (x, y, p) is (x * 37 + y * 101 + p * 59) % 256, and alpha is 0 in every
# third column from the first, 255 elsewhere.
#
#   tests/cli/images/make-images.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'PY'
import struct, zlib
def png(path, w, h, planes, sample, depth=8):
    kind = {1: 0, 2: 4, 3: 2, 4: 6}[planes]
    pack = (lambda v: bytes([v])) if depth == 8 else (lambda v: struct.pack(">H", v))
    raw = b"".join(b"\0" + b"".join(pack(sample(x, y, p)) for x in range(w) for p in range(planes)) for y in range(h))
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    header = struct.pack(">IIBBBBB", w, h, depth, kind, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
pattern = lambda x, y, p: (x * 37 + y * 101 + p * 59) % 256
alpha = lambda x, y, p: (0 if x % 3 == 0 else 255) if p == 3 else pattern(x, y, p)
png("rgb.png", 7, 5, 3, pattern)
png("gray.png", 7, 5, 1, pattern)
png("rgba.png", 7, 5, 4, alpha)
png("rgb16.png", 7, 5, 3, lambda x, y, p: pattern(x, y, p) * 257 + x % 3, 16)
png("big.png", 9, 7, 3, lambda x, y, p: 40)
png("gradient.png", 64, 48, 3, lambda x, y, p: (x * 4, y * 5, (x + y) * 2)[p])
# The pattern as 32-bit floats (v + 0.5) / 255: PFM, big-endian, bottom row first.
rows = [b"".join(struct.pack(">3f", *[(pattern(x, y, p) + 0.5) / 255 for p in range(3)]) for x in range(7)) for y in range(5)]
open("float.pfm", "wb").write(b"PF\n7 5\n1.0\n" + b"".join(reversed(rows)))
# EXIF holding only IFD0's orientation 6 (turn clockwise to view), little-endian.
exif = b"II*\0" + struct.pack("<IHHHII", 8, 1, 0x0112, 3, 1, 6) + struct.pack("<I", 0)
open("exif6.bin", "wb").write(exif)
PY

cwebp -quiet -lossless -exact rgb.png -o "$here/rgb-lossless.webp"
cwebp -quiet -lossless -exact rgba.png -o "$here/rgba-lossless.webp"
cwebp -quiet -q 80 rgb.png -o "$here/rgb-lossy.webp"
# Large enough for libwebp's rescaler to decode it at a half, a quarter, an eighth.
cwebp -quiet -lossless -exact gradient.png -o "$here/gradient-lossless.webp"
webpmux -set exif exif6.bin "$here/rgb-lossless.webp" -o "$here/exif6.webp"
# An animation whose first frame (the pattern at 2, 2) is smaller than its
# 9 x 7 canvas, which the second frame fills.
cwebp -quiet -lossless big.png -o big.webp
webpmux -frame "$here/rgb-lossless.webp" +100+2+2+0-b -frame big.webp +100+0+0+0-b -loop 0 -o "$here/animated.webp"

avifenc --lossless rgb.png "$here/rgb-lossless.avif" >/dev/null
avifenc --lossless -d 10 rgb.png "$here/rgb-10bit.avif" >/dev/null
avifenc --lossless rgba.png "$here/rgba-lossless.avif" >/dev/null
# rgba-10bit-5792.avif, at the decode limit, comes from make-edge-avif.cpp.
# Turned a quarter anticlockwise by its irot, with an EXIF orientation 6 that
# must not turn it again.
avifenc --lossless --irot 1 --exif exif6.bin rgb.png "$here/irot.avif" >/dev/null

heif-enc -L gray.png -o "$here/gray-lossless.heic" >/dev/null
heif-enc -q 60 rgb.png -o "$here/rgb-lossy.heic" >/dev/null

cjxl -d 0 rgb.png "$here/rgb-lossless.jxl" >/dev/null 2>&1
cjxl -d 0 gray.png "$here/gray-lossless.jxl" >/dev/null 2>&1
cjxl -d 0 rgba.png "$here/rgba-lossless.jxl" >/dev/null 2>&1
cjxl -d 0 rgb16.png "$here/rgb16-lossless.jxl" >/dev/null 2>&1
cjxl -d 0 --container=1 rgb.png "$here/rgb-container.jxl" >/dev/null 2>&1
cjxl -d 1 rgb.png "$here/rgb-lossy.jxl" >/dev/null 2>&1
# Float samples, lossy: Debian 12's libjxl 0.7 decodes lossless float files
# it wrote itself as zeros.
cjxl -d 1 float.pfm "$here/rgb-float-lossy.jxl" >/dev/null 2>&1
ls -l "$here"
