// Document modes and the conversions between them (the formulas are listed
// in docs/glyphmill.md). All samples are 8-bit in the host's forms (see
// ColorModel).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "images/ImageFile.h"

namespace glyphmill::cli {

// The --mode names: grayscale, rgb, cmyk, lab, indexed, multichannel,
// duotone, hsl, hsb, bitmap. Returns the host's image mode.
std::optional<int16_t> ModeFromName(const std::string& name);
// "Grayscale", "RGB Color", ... as the host names its modes.
std::string ModeDisplayName(int16_t mode);

// The mode a document opened from a file of this model has.
int16_t DefaultMode(ColorModel model);
// Colour planes of a document in `mode` made from `layout` (alpha not counted).
int32_t ColorPlanesForMode(int16_t mode, const ImageLayout& layout);

struct Rgb {
  uint8_t r, g, b;
};

// A pixel of the file's model (its colour planes) as RGB.
Rgb PixelToRgb(ColorModel model, const uint8_t* pixel, int32_t colorPlanes, const Palette& palette);

inline uint8_t RgbToGray(Rgb c) { return uint8_t((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }
void RgbToCmyk(Rgb c, uint8_t out[4]);
Rgb CmykToRgb(const uint8_t cmyk[4]);
void RgbToLab(Rgb c, uint8_t out[3]);
Rgb LabToRgb(const uint8_t lab[3]);
void RgbToHsl(Rgb c, uint8_t out[3]);
void RgbToHsb(Rgb c, uint8_t out[3]);
// The 6 x 6 x 6 colour cube that an indexed document made from colour uses.
uint8_t RgbToCubeIndex(Rgb c);
Palette CubePalette();
Palette GrayPalette();

// A row of RGB pixels (`inPlanes` samples each, red, green, blue first) to
// gray as RgbToGray does, into every `outPlanes`-th byte of `out`.
void RgbRowToGray(const uint8_t* pixels, size_t count, size_t inPlanes, uint8_t* out, size_t outPlanes);

// Converts one pixel of the file (colour planes of `layout.model`) to the
// colour planes of `mode`; `out` has ColorPlanesForMode(mode, layout) bytes.
void ConvertPixel(const ImageLayout& layout, int16_t mode, const uint8_t* pixel, uint8_t* out);

}  // namespace glyphmill::cli
