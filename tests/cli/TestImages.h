// Small image files written for the glyphmill tests with the image libraries
// themselves (or by hand for the simplest formats), and the text each should
// become, built from the density table written out below, not from the
// module's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace cli_test {

// Samples of an image, planes interleaved, rows packed.
struct Pixels {
  int columns = 0;
  int rows = 0;
  int planes = 1;
  std::vector<uint16_t> samples;  // 8-bit values, or 16-bit ones for 16-bit files
  uint16_t At(int x, int y, int p) const { return samples[size_t((y * columns + x) * planes + p)]; }
};

// A pattern with every value of a plane represented: sample (x, y, p) is
// (x * 37 + y * 101 + p * 59) % 256, scaled to 16 bits when `sixteen`.
Pixels Pattern(int columns, int rows, int planes, bool sixteen = false);

// The text picture of 8-bit samples: one character per sample, one line per row.
std::string ReferenceText(const Pixels& pixels);
char RampCharacter(uint8_t sample);

// Writers; each returns false when the library refused.
enum class PngKind { Gray, GrayAlpha, Rgb, Rgba, Palette };
bool WritePng(const std::string& path, const Pixels& pixels, PngKind kind, int bitDepth = 8,
              const std::vector<uint8_t>& paletteRgb = {});
bool WriteJpeg(const std::string& path, const Pixels& pixels, bool adobeCmyk = false);
// Decodes a JPEG with libjpeg (the reference for the lossy format): planes as
// libjpeg gives them (gray, RGB, or CMYK as stored), or with `luma` one plane
// as libjpeg makes gray (JCS_GRAYSCALE: a YCbCr file's Y channel).
Pixels DecodeJpeg(const std::string& path, bool luma = false);
enum class TiffKind { MinIsBlack, MinIsWhite, Rgb, RgbSeparate, RgbTiled, Cmyk, CieLab, Palette, RgbAlpha, Bilevel };
// `orientation`: the file's Orientation tag (1 to 8; 0 writes none).
bool WriteTiff(const std::string& path, const Pixels& pixels, TiffKind kind, int bitDepth = 8,
               const std::vector<uint16_t>& colormap = {}, int orientation = 0);
bool WriteBmp(const std::string& path, const Pixels& pixels);
bool WriteTga(const std::string& path, const Pixels& pixels);
// P5 or P6 by the planes; samples in one byte up to a maxval of 255, else two.
// `header` replaces the text from the magic number to the samples.
bool WritePnm(const std::string& path, const Pixels& pixels, uint32_t maxval = 255, const std::string& header = "");
// A single-frame GIF of the indices, with a global colour table.
bool WriteGif(const std::string& path, const Pixels& indices, const std::vector<uint8_t>& paletteRgb);
struct GifFrame {
  int left = 0, top = 0;
  Pixels indices;
  bool interlaced = false;
  std::vector<uint8_t> palette;  // a local colour table, when not empty
  int transparent = -1;          // a transparent colour index, when not negative
};
struct GifFile {
  int columns = 0, rows = 0;
  std::vector<uint8_t> palette;  // the global colour table, when not empty
  int background = 0;
  std::vector<GifFrame> frames;
};
bool WriteGif(const std::string& path, const GifFile& gif);
// An RGB composite of 8 or 16 bits, raw or packed row by row (PackBits).
bool WritePsd(const std::string& path, const Pixels& pixels, int depth = 8, bool runLength = false);

using test_support::ReadFile;
using test_support::WriteFileBytes;

}  // namespace cli_test
