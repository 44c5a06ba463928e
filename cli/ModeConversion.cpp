/*
 * Converts single 8-bit pixels from a file's color model to a document mode, and maps mode names,
 * mode numbers and palettes. ConvertPixel is the entry for a pixel: it copies samples when the
 * mode already matches, takes short cuts for gray and indexed results, and otherwise goes through
 * PixelToRgb and one of the RgbTo functions. ColorPlanesForMode tells the caller how many bytes
 * ConvertPixel writes, so the two must change together. No function keeps state between calls.
 */
#include "ModeConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/PIExport.h"

namespace glyphmill::cli {

std::optional<int16_t> ModeFromName(const std::string& name) {
  std::string n;
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char c : name) n += char(std::tolower(static_cast<unsigned char>(c)));
  if (n == "grayscale" || n == "gray" || n == "grey" || n == "greyscale") return plugInModeGrayScale;
  if (n == "rgb") return plugInModeRGBColor;
  if (n == "cmyk") return plugInModeCMYKColor;
  if (n == "lab") return plugInModeLabColor;
  if (n == "indexed") return plugInModeIndexedColor;
  if (n == "multichannel") return plugInModeMultichannel;
  if (n == "duotone") return plugInModeDuotone;
  if (n == "hsl") return plugInModeHSLColor;
  if (n == "hsb") return plugInModeHSBColor;
  if (n == "bitmap") return plugInModeBitmap;
  // The match is exact apart from case: an empty name or one with spaces around it ends here.
  return std::nullopt;
}

// Covers the 16-bit modes too, which ModeFromName never returns; an unlisted mode shows its
// number.
std::string ModeDisplayName(int16_t mode) {
  switch (mode) {
    case plugInModeBitmap: return "Bitmap";
    case plugInModeGrayScale: return "Grayscale";
    case plugInModeIndexedColor: return "Indexed Color";
    case plugInModeRGBColor: return "RGB Color";
    case plugInModeCMYKColor: return "CMYK Color";
    case plugInModeHSLColor: return "HSL Color";
    case plugInModeHSBColor: return "HSB Color";
    case plugInModeMultichannel: return "Multichannel";
    case plugInModeDuotone: return "Duotone";
    case plugInModeLabColor: return "Lab Color";
    case plugInModeGray16: return "Grayscale 16-bit";
    case plugInModeRGB48: return "RGB Color 16-bit";
    case plugInModeLab48: return "Lab Color 16-bit";
    case plugInModeCMYK64: return "CMYK Color 16-bit";
    case plugInModeDeepMultichannel: return "Multichannel 16-bit";
    case plugInModeDuotone16: return "Duotone 16-bit";
    default: return "mode " + std::to_string(mode);
  }
}

int16_t DefaultMode(ColorModel model) {
  switch (model) {
    case ColorModel::Bitmap: return plugInModeBitmap;
    case ColorModel::Gray: return plugInModeGrayScale;
    case ColorModel::Indexed: return plugInModeIndexedColor;
    case ColorModel::RGB: return plugInModeRGBColor;
    case ColorModel::CMYK: return plugInModeCMYKColor;
    case ColorModel::Lab: return plugInModeLabColor;
    case ColorModel::Multichannel: return plugInModeMultichannel;
  }
  return plugInModeGrayScale;
}

int32_t ColorPlanesForMode(int16_t mode, const ImageLayout& layout) {
  switch (mode) {
    case plugInModeBitmap:
    case plugInModeGrayScale:
    case plugInModeIndexedColor:
    case plugInModeDuotone: return 1;
    case plugInModeCMYKColor: return 4;
    // ConvertPixel expands a palette index to red, green and blue for this mode, hence three
    // planes; other models keep their planes as they are.
    case plugInModeMultichannel: return layout.model == ColorModel::Indexed ? 3 : layout.colorPlanes;
    default: return 3;
  }
}

namespace {

uint8_t Clamp8(double v) {
  // The negated test also sends NaN to 0, which a plain v <= 0.0 would let through to lround.
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return uint8_t(std::lround(v));
}

// Rounds to nearest with halves up: 25500 / 200 is 127.5 and gives 128. The denominator must not
// be 0, and a quotient above 255 would wrap in the cast.
uint8_t RoundDiv(uint32_t numerator, uint32_t denominator) {
  return uint8_t((numerator + denominator / 2) / denominator);
}

// sRGB with the D65 white, IEC 61966-2-1.
double SrgbToLinear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double LinearToSrgb(double c) {
  // LabToRgb can produce linear values outside 0..1 for colors sRGB cannot show; they are cut to
  // the nearest end here.
  c = std::clamp(c, 0.0, 1.0);
  return 255.0 * (c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055);
}

constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;

double LabF(double t) {
  constexpr double delta = 6.0 / 29.0;
  // The two pieces meet at t = delta cubed, where both give 6/29. The straight piece replaces the
  // cube root near black, where its slope grows without bound.
  return t > delta * delta * delta ? std::cbrt(t) : t / (3 * delta * delta) + 4.0 / 29.0;
}

double LabFInverse(double t) {
  constexpr double delta = 6.0 / 29.0;
  // The threshold is delta, not its cube, because t here is a result of LabF.
  return t > delta ? t * t * t : 3 * delta * delta * (t - 4.0 / 29.0);
}

// Hue in 0..255 for 0..360 degrees; 0 for grays.
uint8_t Hue(Rgb c, int maximum, int minimum) {
  const int d = maximum - minimum;
  // Grays leave before the divisions by d below.
  if (d == 0) return 0;
  double h;
  // On a tie the earlier branch wins. Yellow (255, 255, 0) takes the red one: 60 degrees, 42.5 on
  // the byte scale, stored as 43.
  if (maximum == c.r) {
    h = 60.0 * (double(c.g) - c.b) / d;
  } else if (maximum == c.g) {
    h = 60.0 * (2.0 + (double(c.b) - c.r) / d);
  } else {
    h = 60.0 * (4.0 + (double(c.r) - c.g) / d);
  }
  // Only the red branch can go negative, when blue exceeds green: magenta gives -60, which becomes
  // 300.
  if (h < 0) h += 360.0;
  return Clamp8(h * 255.0 / 360.0);
}

}  // namespace

Rgb PixelToRgb(ColorModel model, const uint8_t* pixel, int32_t colorPlanes, const Palette& palette) {
  switch (model) {
    case ColorModel::Bitmap:
    case ColorModel::Gray: return {pixel[0], pixel[0], pixel[0]};
    case ColorModel::Indexed: return {palette.red[pixel[0]], palette.green[pixel[0]], palette.blue[pixel[0]]};
    case ColorModel::RGB: return {pixel[0], pixel[1], pixel[2]};
    case ColorModel::CMYK: return CmykToRgb(pixel);
    case ColorModel::Lab: return LabToRgb(pixel);
    case ColorModel::Multichannel:
      // With fewer than three planes, pixel[2] would lie beyond this pixel's color samples, so the
      // first plane serves as gray.
      if (colorPlanes >= 3) return {pixel[0], pixel[1], pixel[2]};
      return {pixel[0], pixel[0], pixel[0]};
  }
  return {0, 0, 0};
}

void RgbRowToGray(const uint8_t* pixels, size_t count, size_t inPlanes, uint8_t* out, size_t outPlanes) {
  for (size_t x = 0; x < count; ++x, pixels += inPlanes, out += outPlanes)
    *out = RgbToGray({pixels[0], pixels[1], pixels[2]});
}

// Samples are inverted: 255 is no ink and 0 is full ink. The largest channel becomes the black
// plane and the others are scaled by it, so (200, 100, 50) gives 255, 128, 64, 200, and CmykToRgb
// multiplies that back to (200, 100, 50).
void RgbToCmyk(Rgb c, uint8_t out[4]) {
  const uint32_t maximum = std::max({c.r, c.g, c.b});
  // Black would otherwise divide by zero below.
  if (maximum == 0) {
    out[0] = out[1] = out[2] = 255;  // black is black ink alone
    out[3] = 0;
    return;
  }
  out[0] = RoundDiv(255u * c.r, maximum);
  out[1] = RoundDiv(255u * c.g, maximum);
  out[2] = RoundDiv(255u * c.b, maximum);
  out[3] = uint8_t(maximum);
}

Rgb CmykToRgb(const uint8_t cmyk[4]) {
  return {RoundDiv(uint32_t(cmyk[0]) * cmyk[3], 255u), RoundDiv(uint32_t(cmyk[1]) * cmyk[3], 255u),
          RoundDiv(uint32_t(cmyk[2]) * cmyk[3], 255u)};
}

void RgbToLab(Rgb c, uint8_t out[3]) {
  const double r = SrgbToLinear(c.r), g = SrgbToLinear(c.g), b = SrgbToLinear(c.b);
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  // Each matrix row above adds up to its white value, so a gray gets nearly equal fx, fy and fz,
  // and both color samples land on 128.
  const double fx = LabF(x / kWhiteX), fy = LabF(y / kWhiteY), fz = LabF(z / kWhiteZ);
  const double lightness = 116.0 * fy - 16.0;
  out[0] = Clamp8(lightness * 255.0 / 100.0);
  out[1] = Clamp8(500.0 * (fx - fy) + 128.0);
  out[2] = Clamp8(200.0 * (fy - fz) + 128.0);
}

Rgb LabToRgb(const uint8_t lab[3]) {
  const double lightness = lab[0] * 100.0 / 255.0;
  const double a = double(lab[1]) - 128.0, b = double(lab[2]) - 128.0;
  const double fy = (lightness + 16.0) / 116.0;
  const double x = kWhiteX * LabFInverse(fy + a / 500.0);
  const double y = kWhiteY * LabFInverse(fy);
  const double z = kWhiteZ * LabFInverse(fy - b / 200.0);
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double bl = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  return {Clamp8(LinearToSrgb(r)), Clamp8(LinearToSrgb(g)), Clamp8(LinearToSrgb(bl))};
}

void RgbToHsl(Rgb c, uint8_t out[3]) {
  const int maximum = std::max({c.r, c.g, c.b}), minimum = std::min({c.r, c.g, c.b});
  const int sum = maximum + minimum, d = maximum - minimum;
  out[0] = Hue(c, maximum, minimum);
  if (d == 0) {
    out[1] = 0;
  } else {
    // A color has d > 0, so sum lies strictly between 0 and 510 and neither form is zero. For
    // (255, 128, 128), sum is 383 and d is 127; the denominator is 127 and the saturation 255.
    const int denominator = sum <= 255 ? sum : 510 - sum;
    out[1] = RoundDiv(255u * uint32_t(d), uint32_t(denominator));
  }
  out[2] = RoundDiv(uint32_t(sum), 2u);
}

void RgbToHsb(Rgb c, uint8_t out[3]) {
  const int maximum = std::max({c.r, c.g, c.b}), minimum = std::min({c.r, c.g, c.b});
  out[0] = Hue(c, maximum, minimum);
  out[1] = maximum == 0 ? 0 : RoundDiv(255u * uint32_t(maximum - minimum), uint32_t(maximum));
  out[2] = uint8_t(maximum);
}

// Each channel is rounded to one of six levels, 0 to 5. (255, 128, 0) gives levels 5, 3, 0 and
// index 198, which CubePalette holds as (255, 153, 0).
uint8_t RgbToCubeIndex(Rgb c) {
  const uint32_t r = RoundDiv(5u * c.r, 255u), g = RoundDiv(5u * c.g, 255u), b = RoundDiv(5u * c.b, 255u);
  return uint8_t(36u * r + 6u * g + b);
}

Palette CubePalette() {
  Palette p;
  for (int i = 0; i < 216; ++i) {
    // The order must mirror RgbToCubeIndex: red changes slowest, blue fastest, in steps of 51.
    p.red[size_t(i)] = uint8_t(51 * (i / 36));
    p.green[size_t(i)] = uint8_t(51 * (i / 6 % 6));
    p.blue[size_t(i)] = uint8_t(51 * (i % 6));
  }
  p.count = 216;
  return p;
}

Palette GrayPalette() {
  Palette p;
  for (int i = 0; i < 256; ++i) p.red[size_t(i)] = p.green[size_t(i)] = p.blue[size_t(i)] = uint8_t(i);
  p.count = 256;
  return p;
}

void ConvertPixel(const ImageLayout& layout, int16_t mode, const uint8_t* pixel, uint8_t* out) {
  const ColorModel model = layout.model;
  // A document in the file's own mode keeps its samples.
  if (mode == DefaultMode(model) || mode == plugInModeMultichannel) {
    if (model == ColorModel::Indexed && mode == plugInModeMultichannel) {
      const Rgb c = PixelToRgb(model, pixel, layout.colorPlanes, layout.palette);
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
      return;
    }
    // Copies color planes only, without alpha; memcpy needs `out` and `pixel` not to overlap.
    std::memcpy(out, pixel, size_t(layout.colorPlanes));
    return;
  }
  const bool grayLike = model == ColorModel::Gray || model == ColorModel::Bitmap;
  switch (mode) {
    case plugInModeGrayScale:
    case plugInModeDuotone:
      if (grayLike || model == ColorModel::Lab) {
        out[0] = pixel[0];  // the gray value, or Lab's lightness
      } else {
        out[0] = RgbToGray(PixelToRgb(model, pixel, layout.colorPlanes, layout.palette));
      }
      return;
    case plugInModeBitmap: {
      const uint8_t gray =
          grayLike ? pixel[0] : RgbToGray(PixelToRgb(model, pixel, layout.colorPlanes, layout.palette));
      // The cut is at the middle: 127 becomes 0 and 128 becomes 255.
      out[0] = gray >= 128 ? 255 : 0;
      return;
    }
    case plugInModeIndexedColor:
      // A gray sample is stored as its own index, which reads correctly only with GrayPalette;
      // colors need CubePalette.
      out[0] = grayLike ? pixel[0] : RgbToCubeIndex(PixelToRgb(model, pixel, layout.colorPlanes, layout.palette));
      return;
    default: break;
  }
  const Rgb c = PixelToRgb(model, pixel, layout.colorPlanes, layout.palette);
  switch (mode) {
    case plugInModeRGBColor:
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
      return;
    // Writes four bytes, while the other cases in this switch write three.
    case plugInModeCMYKColor: RgbToCmyk(c, out); return;
    case plugInModeLabColor: RgbToLab(c, out); return;
    case plugInModeHSLColor: RgbToHsl(c, out); return;
    case plugInModeHSBColor: RgbToHsb(c, out); return;
    // A mode with no conversion, such as the 16-bit ones, yields zeros in the three planes
    // ColorPlanesForMode reports by default.
    default: out[0] = out[1] = out[2] = 0; return;
  }
}

}  // namespace glyphmill::cli
