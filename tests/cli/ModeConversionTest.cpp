// The mode conversions' exact samples, where the text of a picture would
// not tell neighbouring samples apart (the ramp gives several samples one
// character).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ModeConversion.h"

using namespace glyphmill::cli;

namespace {

struct LabCase {
  std::array<uint8_t, 3> lab;  // the host's 8-bit Lab: L* x 255 / 100, a* + 128, b* + 128
  std::array<uint8_t, 3> rgb;
};

// CIE Lab (D65) to XYZ to sRGB: white, black, L* 50.2 (sRGB 119.4), L* 2.7
// and 1.6 (the linear parts of both curves: Y 0.0030 and 0.0017, sRGB 10.0
// and 5.7), and the sRGB primaries as published in Lab (red 53.24, 80.09,
// 67.20; green 87.73, -86.18, 83.18; blue 32.30, 79.19, -107.86) rounded to
// the host's samples: they come back within that rounding.
TEST(ModeConversion, LabToRgbThroughXyz) {
  const LabCase cases[] = {
      {{255, 128, 128}, {255, 255, 255}}, {{0, 128, 128}, {0, 0, 0}},   {{128, 128, 128}, {119, 119, 119}},
      {{7, 128, 128}, {10, 10, 10}},      {{4, 128, 128}, {6, 6, 6}},   {{136, 208, 195}, {255, 2, 1}},
      {{224, 42, 211}, {7, 255, 4}},      {{82, 207, 20}, {0, 1, 255}},
  };
  for (const LabCase& c : cases) {
    const Rgb rgb = LabToRgb(c.lab.data());
    EXPECT_EQ((std::array<uint8_t, 3>{rgb.r, rgb.g, rgb.b}), c.rgb)
        << "Lab " << int(c.lab[0]) << " " << int(c.lab[1]) << " " << int(c.lab[2]);
  }
}

struct HueCase {
  Rgb rgb;
  std::array<uint8_t, 3> hsb, hsl;
};

// The hue's sextants of a red, a green and a blue maximum, and the HSL
// saturation on both sides of max + min = 255.
TEST(ModeConversion, HsbAndHslOfEachMaximum) {
  const HueCase cases[] = {
      // Hue 60 (0 + 20 / 200) = 6 degrees -> 4; S = 255 x 200 / 200; L = 200 / 2 (max + min <= 255).
      {{200, 20, 0}, {4, 255, 200}, {4, 255, 100}},
      // Hue 60 (2 + 36 / 136) = 135.9 -> 96; HSB S = 255 x 136 / 200; max + min = 264:
      // HSL S = 255 x 136 / (510 - 264), L = 132.
      {{64, 200, 100}, {96, 173, 200}, {96, 141, 132}},
      // Hue 60 (4 + 30 / 200) = 249 -> 176; HSB S = 255 x 200 / 220; HSL S = 255 x 200 / 240 =
      // 212.5, rounded up; L = 120.
      {{50, 20, 220}, {176, 232, 220}, {176, 213, 120}},
      // Red above blue: the hue wraps, -30 -> 330 degrees -> 234.
      {{200, 0, 100}, {234, 255, 200}, {234, 255, 100}},
  };
  for (const HueCase& c : cases) {
    uint8_t hsb[3], hsl[3];
    RgbToHsb(c.rgb, hsb);
    RgbToHsl(c.rgb, hsl);
    const std::string rgb =
        "RGB " + std::to_string(c.rgb.r) + " " + std::to_string(c.rgb.g) + " " + std::to_string(c.rgb.b);
    EXPECT_EQ((std::array<uint8_t, 3>{hsb[0], hsb[1], hsb[2]}), c.hsb) << rgb;
    EXPECT_EQ((std::array<uint8_t, 3>{hsl[0], hsl[1], hsl[2]}), c.hsl) << rgb;
  }
}

}  // namespace
