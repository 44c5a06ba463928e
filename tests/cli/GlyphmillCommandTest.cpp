// End-to-end tests of the glyphmill command: each runs the real program on
// files made here and compares the text it wrote, byte for byte, with a
// reference built from the density table in TestImages.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// The fixture ties the program to one temporary folder: Run starts the command with that folder as
// its working directory, so a relative name in the arguments and the same name given to Text or
// Exists mean the same file. GoogleTest builds a new fixture for each test, which gives each test
// a folder of its own.
class GlyphmillCommand : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunGlyphmill(args, dir.Path(), input);
  }
  std::string Text(const std::string& name) { return ReadFile(dir / name); }
  bool Exists(const std::string& name) { return fs::exists(dir / name); }

  TempFolder dir;
};

// 65535 / 255 is 257, so this is v / 257 rounded to the nearest: 0x8080 (32896) becomes 128, 385
// becomes 1 and 386 becomes 2. Cutting off the low byte instead would differ from it for many
// values.
uint16_t Reduce16(uint16_t v) { return uint16_t(std::lround(v * 255.0 / 65535.0)); }

// The callback runs row by row, then by column, then by plane, which is the order of the samples.
// Only the size of `p` is used here, so an image without samples will do when the callback
// computes its values from the coordinates alone. The number of planes is the caller's, so a
// callback can drop planes or add them.
Pixels Map(const Pixels& p, int planes, const std::function<uint16_t(int x, int y, int c)>& f) {
  Pixels out{p.columns, p.rows, planes, {}};
  for (int y = 0; y < p.rows; ++y)
    for (int x = 0; x < p.columns; ++x)
      for (int c = 0; c < planes; ++c) out.samples.push_back(f(x, y, c));
  return out;
}

// The index moves by 3 along a row and by 1 down a column, modulo `count`. With five colours the
// first row starts 0 3 1 4 2 and the next 1 4 2 0 3, so a shifted row or column shows in the text.
// Each index stays below `count`, as a palette of that size needs.
Pixels Indices(int columns, int rows, int count) {
  Pixels p{columns, rows, 1, {}};
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) p.samples.push_back(uint16_t((x * 3 + y) % count));
  return p;
}

// A sample over white with its alpha, as the command flattens.
uint16_t OverWhite(uint16_t v, uint16_t alpha) { return uint16_t((v * alpha + 255u * (255u - alpha) + 127u) / 255u); }

// Five RGB triples, entry i starting at byte i * 3. Entry 3 is a middle gray and entry 4 is black;
// the GIF cases below use 3 as a background and 4 as the whole of a second frame.
const std::vector<uint8_t> kPalette = {250, 10, 10, 10, 200, 30, 20, 20, 240, 128, 128, 128, 0, 0, 0};

// ---- Every format ------------------------------------------------------------

struct FormatCase {
  // Also the name of the test instance, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  std::string name;
  // The text is looked for under this name with its extension replaced by .txt.
  std::string file;
  // Writes the file into `folder` and returns the samples the text must show.
  std::function<Pixels(const std::string& path)> make;
  // Appended after the file name, so options such as --mode apply to that one image.
  std::vector<std::string> extraArgs;
};

// GoogleTest prints a parameter through this operator when a test fails; without it the output
// would be a dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

class EveryFormat : public GlyphmillCommand, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EveryFormat, WritesTheReferenceText) {
  const FormatCase& c = GetParam();
  const Pixels expected = c.make(dir / c.file);
  ASSERT_FALSE(expected.samples.empty()) << "the test image could not be written";
  std::vector<std::string> args = {"-q", c.file};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  RunResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string textName = fs::path(c.file).stem().string() + ".txt";
  EXPECT_EQ(Text(textName), ReferenceText(expected));
}

// A TIFF colour map holds all reds, then all greens, then all blues, 256 of each for 8-bit
// indices, in 16 bits. Multiplying by 257 repeats the byte: 250 becomes 64250, or 0xFAFA, which
// reduces to 250 again. The entries after the fifth stay black and are not used by the test image.
std::vector<uint16_t> TiffColormap() {
  std::vector<uint16_t> map(3 * 256, 0);
  for (size_t i = 0; i < kPalette.size() / 3; ++i)
    for (size_t c = 0; c < 3; ++c) map[c * 256 + i] = uint16_t(kPalette[i * 3 + c] * 257);
  return map;
}

// 16-bit samples whose two bytes differ, and from column 40 on one value
// of two equal bytes. A fourth plane is opaque or clear (the composite of a
// partly clear pixel is matted with white).
Pixels Psd16(int columns, int rows, int planes) {
  const Pixels pattern = Pattern(columns, rows, planes, true);
  return Map(pattern, planes, [&](int x, int y, int c) {
    // Every third column, starting with the first, is clear and the others are opaque. With only
    // these two values the expected colours can be the written ones, without any arithmetic for a
    // matte.
    if (c == 3) return uint16_t(x % 3 == 0 ? 0 : 65535);
    // The XOR changes four bits of the low byte and none of the high one, so a sample of two equal
    // bytes such as 0x5A5A becomes 0x5AAA. A reader that swaps the bytes or takes the wrong one
    // then gives another result. The fixed 0x8080 makes one long run of equal bytes out of the
    // columns from 40 on.
    return uint16_t(x >= 40 ? 0x8080 : pattern.At(x, y, c) ^ 0x00F0);
  });
}

// Each entry returns the written samples as they are where the document must hold the file's own
// values, and a mapped copy where the command has to scale, invert, flatten or look up. For JPEG
// the reference is decoded from the written file, because the compression does not keep the
// samples exactly.
const FormatCase kFormats[] = {
    {"png_gray8",
     "g8.png",
     [](const std::string& p) {
       Pixels px = Pattern(7, 5, 1);
       return WritePng(p, px, PngKind::Gray) ? px : Pixels{};
     },
     {}},
    {"png_gray16_reduced",
     "g16.png",
     [](const std::string& p) {
       Pixels px = Pattern(6, 4, 1, true);
       return WritePng(p, px, PngKind::Gray, 16)
                  ? Map(px, 1, [&](int x, int y, int) { return Reduce16(px.At(x, y, 0)); })
                  : Pixels{};
     },
     {}},
    {"png_gray4_scaled",
     "g4.png",
     [](const std::string& p) {
       // The modulo keeps the samples within 4 bits. They are then expected times 17, which
       // spreads 0 to 15 evenly over 0 to 255: 7 becomes 119 and 15 becomes 255.
       Pixels px = Map(Pattern(9, 3, 1), 1, [](int x, int y, int) { return uint16_t((x + 2 * y) % 16); });
       return WritePng(p, px, PngKind::Gray, 4)
                  ? Map(px, 1, [&](int x, int y, int) { return uint16_t(px.At(x, y, 0) * 17); })
                  : Pixels{};
     },
     {}},
    {"png_palette_indices",
     "pal.png",
     [](const std::string& p) {
       // The text is expected to follow the indices themselves, not the brightness of their
       // colours, because the file stays an indexed document when no mode is asked for.
       Pixels px = Indices(6, 4, 5);
       return WritePng(p, px, PngKind::Palette, 8, kPalette) ? px : Pixels{};
     },
     {}},
    {"png_palette_2bit",
     "pal2.png",
     [](const std::string& p) {
       // Four colours are the most that 2 bits can index. Seven columns take 14 bits, so the last
       // byte of each row is only partly used, and a reader that ignores the row's end would shift
       // the next row.
       Pixels px = Indices(7, 3, 4);
       // Twelve bytes are the first four RGB entries of the palette.
       const std::vector<uint8_t> four(kPalette.begin(), kPalette.begin() + 12);
       return WritePng(p, px, PngKind::Palette, 2, four) ? px : Pixels{};
     },
     {}},
    {"png_rgb",
     "rgb.png",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 3);
       return WritePng(p, px, PngKind::Rgb) ? px : Pixels{};
     },
     {}},
    // Transparent pixels are flattened onto white, as the host flattens.
    {"png_rgba_flattened_onto_white",
     "rgba.png",
     [](const std::string& p) {
       // The expected value is the rounded mix with white. A sample of 100 with an alpha of 51
       // gives (5100 + 52020 + 127) / 255, which is 224; an alpha of 0 gives 255 whatever the
       // colour was.
       Pixels px = Pattern(5, 3, 4);
       return WritePng(p, px, PngKind::Rgba)
                  ? Map(px, 3, [&](int x, int y, int c) { return OverWhite(px.At(x, y, c), px.At(x, y, 3)); })
                  : Pixels{};
     },
     {}},
    {"png_rgba_alpha_kept",
     "rgbak.png",
     [](const std::string& p) {
       // With the alpha kept, the colours must come through unmixed and the alpha follows as a
       // fourth plane.
       Pixels px = Pattern(5, 3, 4);
       return WritePng(p, px, PngKind::Rgba) ? px : Pixels{};
     },
     {"--keep-alpha"}},
    {"png_rgba_flattened_onto_a_colour",
     "rgbabg.png",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 4);
       // These are the same three bytes as in the --background argument below; the two must change
       // together.
       const uint16_t background[3] = {0x20, 0x40, 0x80};
       return WritePng(p, px, PngKind::Rgba)
                  ? Map(px, 3,
                        [&](int x, int y, int c) {
                          const unsigned a = px.At(x, y, 3);
                          // The rounding is that of the white case with the given colour in place
                          // of 255. A sample of 255 with an alpha of 128 over 0x20 gives (32640 +
                          // 4064 + 127) / 255, which is 144.
                          return uint16_t((px.At(x, y, c) * a + background[c] * (255u - a) + 127u) / 255u);
                        })
                  : Pixels{};
     },
     {"--background", "#204080"}},
    // --invert turns colour samples around; a kept alpha stays as it is.
    {"png_gray_alpha_inverted_alpha_kept",
     "gainv.png",
     [](const std::string& p) {
       Pixels px = Pattern(4, 4, 2);
       return WritePng(p, px, PngKind::GrayAlpha)
                  ? Map(px, 2,
                        [&](int x, int y, int c) { return c == 0 ? uint16_t(255 - px.At(x, y, 0)) : px.At(x, y, 1); })
                  : Pixels{};
     },
     {"--invert", "-a"}},
    {"png_gray_alpha_flattened_onto_white",
     "ga.png",
     [](const std::string& p) {
       // Flattening takes the alpha plane away, so one plane is left and the image is compared as
       // plain grayscale.
       Pixels px = Pattern(4, 4, 2);
       return WritePng(p, px, PngKind::GrayAlpha)
                  ? Map(px, 1, [&](int x, int y, int) { return OverWhite(px.At(x, y, 0), px.At(x, y, 1)); })
                  : Pixels{};
     },
     {}},
    {"jpeg_gray",
     "g.jpg",
     [](const std::string& p) { return WriteJpeg(p, Pattern(17, 9, 1)) ? DecodeJpeg(p) : Pixels{}; },
     {}},
    {"jpeg_rgb",
     "rgb.jpg",
     [](const std::string& p) { return WriteJpeg(p, Pattern(17, 9, 3)) ? DecodeJpeg(p) : Pixels{}; },
     {}},
    {"jpeg_cmyk_adobe_inverted",
     "cmyk.jpg",
     [](const std::string& p) { return WriteJpeg(p, Pattern(9, 9, 4), true) ? DecodeJpeg(p) : Pixels{}; },
     {}},
    {"jpeg_cmyk_plain",
     "cmykp.jpg",
     [](const std::string& p) {
       if (!WriteJpeg(p, Pattern(9, 9, 4), false)) return Pixels{};
       Pixels d = DecodeJpeg(p);
       // The decoded values are turned around for a file written without the inverted form, while
       // the case above expects the decoded values unchanged. Both must reach the document in the
       // same form, in which 255 means no ink.
       return Map(d, 4, [&](int x, int y, int c) { return uint16_t(255 - d.At(x, y, c)); });
     },
     {}},
    {"tiff_gray8",
     "g8.tif",
     [](const std::string& p) {
       Pixels px = Pattern(7, 5, 1);
       return WriteTiff(p, px, TiffKind::MinIsBlack) ? px : Pixels{};
     },
     {}},
    {"tiff_gray16_reduced",
     "g16.tif",
     [](const std::string& p) {
       Pixels px = Pattern(7, 5, 1, true);
       return WriteTiff(p, px, TiffKind::MinIsBlack, 16)
                  ? Map(px, 1, [&](int x, int y, int) { return Reduce16(px.At(x, y, 0)); })
                  : Pixels{};
     },
     {}},
    {"tiff_min_is_white",
     "w.tif",
     [](const std::string& p) {
       Pixels px = Pattern(7, 5, 1);
       // In this kind of TIFF 0 is white, in the document 255 is, hence the subtraction: a stored
       // 0 is expected as 255.
       return WriteTiff(p, px, TiffKind::MinIsWhite)
                  ? Map(px, 1, [&](int x, int y, int) { return uint16_t(255 - px.At(x, y, 0)); })
                  : Pixels{};
     },
     {}},
    {"tiff_rgb_lzw_strips",
     "rgb.tif",
     [](const std::string& p) {
       Pixels px = Pattern(6, 7, 3);
       return WriteTiff(p, px, TiffKind::Rgb) ? px : Pixels{};
     },
     {}},
    {"tiff_rgb_separate_planes",
     "sep.tif",
     [](const std::string& p) {
       // The file keeps each colour in a plane of its own, yet the text must be the same as for
       // samples stored pixel by pixel, so the written pattern is the reference without a change.
       Pixels px = Pattern(6, 7, 3);
       return WriteTiff(p, px, TiffKind::RgbSeparate) ? px : Pixels{};
     },
     {}},
    {"tiff_rgb_tiled_partial_tiles",
     "tiled.tif",
     [](const std::string& p) {
       // TIFF tiles have sides that are multiples of 16. Neither 20 nor 18 is one, so the tiles at
       // the right and bottom edges reach past the image, and their padding must not get into the
       // text.
       Pixels px = Pattern(20, 18, 3);
       return WriteTiff(p, px, TiffKind::RgbTiled) ? px : Pixels{};
     },
     {}},
    {"tiff_cmyk_to_host_form",
     "cmyk.tif",
     [](const std::string& p) {
       Pixels px = Pattern(5, 4, 4);
       // TIFF stores amounts of ink, 0 for none and 255 for full, and the document the opposite,
       // so all four planes are turned around.
       return WriteTiff(p, px, TiffKind::Cmyk)
                  ? Map(px, 4, [&](int x, int y, int c) { return uint16_t(255 - px.At(x, y, c)); })
                  : Pixels{};
     },
     {}},
    {"tiff_cielab_signed_ab",
     "lab.tif",
     [](const std::string& p) {
       Pixels px = Pattern(5, 4, 3);
       return WriteTiff(p, px, TiffKind::CieLab)
                  ? Map(px, 3,
                        [&](int x, int y, int c) {
                          // The file's a and b are signed bytes, the document's are offset by 128.
                          // Flipping the top bit converts one to the other: 0 becomes 128, and
                          // -128, stored as 0x80, becomes 0. The lightness has no sign and stays
                          // as it is.
                          return uint16_t(c == 0 ? px.At(x, y, 0) : (px.At(x, y, c) ^ 0x80));
                        })
                  : Pixels{};
     },
     {}},
    {"tiff_palette_indices",
     "pal.tif",
     [](const std::string& p) {
       // The colour map is only needed to make the file valid as a palette image; the reference is
       // again the indices.
       Pixels px = Indices(6, 5, 5);
       return WriteTiff(p, px, TiffKind::Palette, 8, TiffColormap()) ? px : Pixels{};
     },
     {}},
    {"tiff_rgb_alpha_flattened_onto_white",
     "rgba.tif",
     [](const std::string& p) {
       Pixels px = Pattern(4, 3, 4);
       return WriteTiff(p, px, TiffKind::RgbAlpha)
                  ? Map(px, 3, [&](int x, int y, int c) { return OverWhite(px.At(x, y, c), px.At(x, y, 3)); })
                  : Pixels{};
     },
     {}},
    {"bmp_rgb",
     "rgb.bmp",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 3);
       return WriteBmp(p, px) ? px : Pixels{};
     },
     {}},
    {"tga_rgb",
     "rgb.tga",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 3);
       return WriteTga(p, px) ? px : Pixels{};
     },
     {}},
#if defined(GLYPHMILL_TEST_GIFLIB)
    {"gif_indexed_indices",
     "pal.gif",
     [](const std::string& p) {
       Pixels idx = Indices(30, 20, 5);  // 600 pixels: the encoder's clear codes are crossed
       return WriteGif(p, idx, kPalette) ? idx : Pixels{};
     },
     {}},
#endif
    {"gif_as_rgb_palette_colours",
     "palrgb.gif",
     [](const std::string& p) {
       // This case stands outside the GIFLIB condition and so has to hold in both builds. Asking
       // for RGB makes the expected result independent of whether the reader delivers indices:
       // index 1 is expected as 10, 200, 30.
       Pixels idx = Indices(30, 20, 5);
       if (!WriteGif(p, idx, kPalette)) return Pixels{};
       return Map(idx, 3,
                  [&](int x, int y, int c) { return uint16_t(kPalette[size_t(idx.At(x, y, 0)) * 3 + size_t(c)]); });
     },
     {"--mode", "rgb"}},
#if defined(GLYPHMILL_TEST_GIFLIB)
    {"gif_interlaced_rows_in_place",
     "inter.gif",
     [](const std::string& p) {
       // Eleven rows are enough to fill all four passes of GIF's interlacing: rows 0 and 8, then
       // 4, then 2, 6 and 10, then the odd ones. The first column runs 0 2 4 1 3 down the rows and
       // repeats, so neighbouring rows differ and rows left in the order of the file would show.
       // The pattern serves only for its size.
       Pixels idx = Map(Pattern(5, 11, 1), 1, [](int x, int y, int) { return uint16_t((y * 7 + x) % 5); });
       // The values are the screen's size, its global colour table, the background index and the
       // frames. A frame gives its left and top position, its pixels, whether it is interlaced, a
       // local colour table, and the transparent index, with -1 for none.
       GifFile gif{5, 11, kPalette, 0, {GifFrame{0, 0, idx, true, {}, -1}}};
       return WriteGif(p, gif) ? idx : Pixels{};
     },
     {}},
    {"gif_frame_on_background_with_local_table",
     "local.gif",
     [](const std::string& p) {
       // A 3 x 2 frame at (2, 1) of a 6 x 5 screen; the rest is background.
       Pixels frame{3, 2, 1, {0, 1, 2, 3, 0, 1}};
       // The global table is left empty and the frame brings its own, so the colours can come only
       // from the local one.
       GifFile gif{6, 5, {}, 3, {GifFrame{2, 1, frame, false, kPalette, -1}}};
       if (!WriteGif(p, gif)) return Pixels{};
       return Map(Pixels{6, 5, 1, {}}, 3, [&](int x, int y, int c) {
         const bool inFrame = x >= 2 && x < 5 && y >= 1 && y < 3;
         // Inside the frame the coordinates are shifted back by its position: pixel (3, 2) of the
         // screen is (1, 1) of the frame, which holds index 0. Everywhere else the background
         // index 3 is expected, looked up in the frame's table as the file has no other.
         const uint16_t index = inFrame ? frame.At(x - 2, y - 1, 0) : 3;
         return uint16_t(kPalette[size_t(index) * 3 + size_t(c)]);
       });
     },
     {"--mode", "rgb"}},
    // An indexed image with a transparent index becomes RGB Color, flattened.
    {"gif_transparency_flattened_as_rgb",
     "clear.gif",
     [](const std::string& p) {
       Pixels idx = Indices(6, 4, 5);
       // Index 2 is declared transparent. Its own colour, a blue, must not appear: those pixels
       // are expected to be white in all three planes.
       GifFile gif{6, 4, kPalette, 0, {GifFrame{0, 0, idx, false, {}, 2}}};
       if (!WriteGif(p, gif)) return Pixels{};
       return Map(idx, 3, [&](int x, int y, int c) {
         const uint16_t index = idx.At(x, y, 0);
         return index == 2 ? uint16_t(255) : uint16_t(kPalette[size_t(index) * 3 + size_t(c)]);
       });
     },
     {}},
    {"gif_transparency_kept_as_alpha",
     "clearkept.gif",
     [](const std::string& p) {
       Pixels idx = Indices(6, 4, 5);
       GifFile gif{6, 4, kPalette, 0, {GifFrame{0, 0, idx, false, {}, 2}}};
       if (!WriteGif(p, gif)) return Pixels{};
       return Map(idx, 2, [&](int x, int y, int c) {
         // The transparent pixels keep their index 2 in the first plane and get an alpha of 0 in
         // the second; all others get 255. Keeping the alpha therefore leaves the image indexed
         // instead of turning it into RGB.
         return uint16_t(c == 0 ? idx.At(x, y, 0) : idx.At(x, y, 0) == 2 ? 0 : 255);
       });
     },
     {"--keep-alpha"}},
#endif
    {"gif_animation_first_frame_as_rgb",
     "anim.gif",
     [](const std::string& p) {
       Pixels first = Indices(5, 3, 5);
       // The second frame is black all over, so a reader that draws it over the first, or takes
       // the last frame, cannot give the expected text.
       Pixels second = Map(first, 1, [](int, int, int) { return uint16_t(4); });
       GifFile gif{5, 3, kPalette, 0, {GifFrame{0, 0, first, false, {}, -1}, GifFrame{0, 0, second, false, {}, -1}}};
       if (!WriteGif(p, gif)) return Pixels{};
       return Map(first, 3,
                  [&](int x, int y, int c) { return uint16_t(kPalette[size_t(first.At(x, y, 0)) * 3 + size_t(c)]); });
     },
     {}},
    {"psd_composite",
     "rgb.psd",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 3);
       return WritePsd(p, px) ? px : Pixels{};
     },
     {}},
    {"psd_three_channels_have_no_alpha",
     "rgbk.psd",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 3);
       return WritePsd(p, px) ? px : Pixels{};
     },
     {"--keep-alpha"}},
    // A row of 70 samples takes two literal packets; the columns from 40 on
    // repeat one byte. stb_image unpacks 16-bit runs as 8-bit samples.
    {"psd_16bit_run_length",
     "rle16.psd",
     [](const std::string& p) {
       const Pixels px = Psd16(70, 3, 3);
       return WritePsd(p, px, 16, true) ? Map(px, 3, [&](int x, int y, int c) { return Reduce16(px.At(x, y, c)); })
                                        : Pixels{};
     },
     {}},
    {"psd_16bit_run_length_alpha_kept",
     "rle16a.psd",
     [](const std::string& p) {
       // The fourth plane holds only clear and opaque values, so the colours are expected back as
       // written, even under clear pixels.
       const Pixels px = Psd16(70, 3, 4);
       return WritePsd(p, px, 16, true) ? Map(px, 4, [&](int x, int y, int c) { return Reduce16(px.At(x, y, c)); })
                                        : Pixels{};
     },
     {"--keep-alpha"}},
    {"psd_16bit_raw",
     "raw16.psd",
     [](const std::string& p) {
       const Pixels px = Psd16(70, 3, 3);
       return WritePsd(p, px, 16) ? Map(px, 3, [&](int x, int y, int c) { return Reduce16(px.At(x, y, c)); })
                                  : Pixels{};
     },
     {}},
    {"pnm_graymap",
     "g.pgm",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 1);
       return WritePnm(p, px) ? px : Pixels{};
     },
     {}},
    {"pnm_pixmap",
     "rgb.ppm",
     [](const std::string& p) {
       Pixels px = Pattern(5, 3, 3);
       return WritePnm(p, px) ? px : Pixels{};
     },
     {}},
    {"pnm_graymap16_reduced",
     "g16.pgm",
     [](const std::string& p) {
       // A maxval above 255 makes the samples two bytes wide; 65535 uses the whole range and leads
       // to the same reduction as in the PNG and TIFF cases.
       Pixels px = Pattern(5, 3, 1, true);
       return WritePnm(p, px, 65535) ? Map(px, 1, [&](int x, int y, int) { return Reduce16(px.At(x, y, 0)); })
                                     : Pixels{};
     },
     {}},
};

// The entry's name becomes the suffix of the test's name, so that a single format can be run or
// found by it.
INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& testCase) { return testCase.param.name; });

// stb_image reads the raw file; the packed one must come out the same, the
// white matte of partly clear pixels taken out alike.
TEST_F(GlyphmillCommand, A16BitPsdReadsTheSamePackedAsRaw) {
  // Colours matted with white as a composite holds them: c a + 65535 (1 - a).
  const Pixels px = Map(Pattern(70, 3, 4, true), 4, [](int x, int y, int c) {
    // The alpha grows with the column from 30000 to 64500 of 65535, about 0.46 to 0.98, so each
    // pixel is partly clear and has a matte to take out.
    const double alpha = (30000 + x * 500) / 65535.0;
    // The XOR binds more loosely than the arithmetic before it: first a byte is repeated by the
    // factor 257, then four bits of the low half are flipped. For x = 1 in the first row and
    // plane, 37 gives 0x2525 and then 0x25D5.
    const double colour = (x * 37 + y * 101 + c * 59) % 256 * 257 ^ 0x00F0;
    // The fourth plane is the alpha itself, unmixed. For the others, a black sample in column 0 is
    // stored as 65535 - 30000 = 35535, the share of the white matte alone.
    return uint16_t(c == 3 ? 30000 + x * 500 : std::lround(colour * alpha + 65535 * (1 - alpha)));
  });
  ASSERT_TRUE(WritePsd(dir / "raw.psd", px, 16));
  ASSERT_TRUE(WritePsd(dir / "packed.psd", px, 16, true));
  for (const std::string name : {"raw.psd", "packed.psd"}) {
    RunResult r = Run({"-q", "--keep-alpha", name});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
  }
  EXPECT_EQ(Text("packed.txt"), Text("raw.txt"));
  // Equal texts alone would also result if neither reading removed the matte, so the raw one must
  // also differ from a plain reduction of the stored samples.
  EXPECT_NE(Text("raw.txt"), ReferenceText(Map(px, 4, [&](int x, int y, int c) { return Reduce16(px.At(x, y, c)); })))
      << "the matte was not taken out";
}

// Samples of any maxval become v * 255 / maxval, rounded.
struct MaxvalCase {
  // The largest sample value the header announces. Above 255 the samples take two bytes each.
  uint32_t maxval;
  int planes;
  std::string header = "";  // in place of the plain one
};

TEST_F(GlyphmillCommand, PnmSamplesAreScaledByTheirMaxval) {
  const MaxvalCase cases[] = {
      {1, 1},
      {15, 1},
      {100, 1},
      {255, 1},
      {1023, 1},
      {65535, 1},
      {1000, 3},
      // Comments anywhere before the samples; as in netpbm, a comment reads
      // as its line end, so the one right after the maxval is the byte before
      // the samples.
      {100, 1, "P5 #a comment\n10#right after the width\n\t 5\r\n# a line\n100#right after\n"},
  };
  for (const MaxvalCase& c : cases) {
    Pixels px{10, 5, c.planes, {}};
    // The first sample is the maxval itself, so the top of the range, which must become 255, is
    // always included. The others are scattered by a modulo of maxval + 1 and so never exceed it,
    // which the reader would refuse.
    for (size_t i = 0; i < size_t(10 * 5 * c.planes); ++i)
      px.samples.push_back(i == 0 ? uint16_t(c.maxval) : uint16_t(i * 7919 % (c.maxval + 1)));
    // With a maxval of 100 the second sample is 7919 % 101 = 41, which is expected as 41 * 255 /
    // 100 = 104.55, rounded to 105.
    const Pixels expected = Map(
        px, c.planes, [&](int x, int y, int p) { return uint16_t(std::lround(px.At(x, y, p) * 255.0 / c.maxval)); });
    const std::string name = c.planes == 1 ? "m.pgm" : "m.ppm";
    ASSERT_TRUE(WritePnm(dir / name, px, c.maxval, c.header));
    // The cases reuse the same file names, so from the second one on the text already exists and
    // -f is needed to replace it.
    RunResult r = Run({"-q", "-f", name});
    ASSERT_EQ(r.status, 0) << "maxval " << c.maxval << ": " << r.err;
    EXPECT_EQ(Text("m.txt"), ReferenceText(expected)) << "maxval " << c.maxval << " " << c.header;
  }
}

// ---- Every mode --------------------------------------------------------------

// Red, white and a dark gray, converted by hand with the documented formulas.
struct ModeCase {
  // Used both as the value of --mode and as the name of the test instance, so it must suit both.
  std::string mode;
  int planes;
  std::vector<uint16_t> samples;
};

std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.mode; }

class EveryMode : public GlyphmillCommand, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EveryMode, ConvertsWithTheDocumentedFormulas) {
  const ModeCase& c = GetParam();
  // The three pixels stand side by side in one row, so each expected list below holds the values
  // of red, then of white, then of the gray.
  ASSERT_TRUE(WritePng(dir / "colours.png", Pixels{3, 1, 3, {255, 0, 0, 255, 255, 255, 64, 64, 64}}, PngKind::Rgb));
  RunResult r = Run({"-q", "colours.png", "--mode", c.mode});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("colours.txt"), ReferenceText(Pixels{3, 1, c.planes, c.samples}));
}

// In grayscale, red gives (299 * 255 + 500) / 1000 = 76. The index is 36 r + 6 g + b over six
// levels per colour: red is 36 * 5 = 180, white 215, and the gray 64 falls on level 1 in each
// colour, which makes 43. In CMYK 255 is no ink, so red has 0 in magenta and yellow. In Lab, a and
// b are offset by 128, so both neutral pixels show 128 there.
INSTANTIATE_TEST_SUITE_P(Modes, EveryMode,
                         ::testing::Values(ModeCase{"rgb", 3, {255, 0, 0, 255, 255, 255, 64, 64, 64}},
                                           ModeCase{"grayscale", 1, {76, 255, 64}},
                                           ModeCase{"duotone", 1, {76, 255, 64}},
                                           ModeCase{"multichannel", 3, {255, 0, 0, 255, 255, 255, 64, 64, 64}},
                                           ModeCase{"cmyk", 4, {255, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 64}},
                                           ModeCase{"hsb", 3, {0, 255, 255, 0, 0, 255, 0, 0, 64}},
                                           ModeCase{"hsl", 3, {0, 255, 128, 0, 0, 255, 0, 0, 64}},
                                           ModeCase{"indexed", 1, {180, 215, 43}},
                                           ModeCase{"lab", 3, {136, 208, 195, 255, 128, 128, 69, 128, 128}}),
                         [](const auto& testCase) { return testCase.param.mode; });

// A colour JPEG's gray is its luma as libjpeg decodes it; other modes start
// from its RGB.
TEST_F(GlyphmillCommand, ColourJpegGrayDocumentsTakeTheLuma) {
  // Neighbouring saturated colours: their chroma, shared by 2 x 2 pixels,
  // blurs, and the RGB decoded from it clips, so its gray strays from Y.
  const std::vector<uint16_t> colours = {255, 0, 0, 0, 0, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 0, 255};
  // The six colours are red, blue, green, yellow, cyan and magenta. One step to the right moves on
  // by one of them and one step down by two, so no pixel has a neighbour of its own colour in its
  // row or column.
  const Pixels checks = Map(Pixels{16, 8, 3, {}}, 3,
                            [&](int x, int y, int c) { return colours[size_t((x + 2 * y) % 6) * 3 + size_t(c)]; });
  ASSERT_TRUE(WriteJpeg(dir / "photo.jpg", checks));
  const Pixels luma = DecodeJpeg(dir / "photo.jpg", true);
  const Pixels rgb = DecodeJpeg(dir / "photo.jpg");
  ASSERT_EQ(luma.planes, 1);
  ASSERT_EQ(rgb.planes, 3);
  // The weights add up to 1000, and the added 500 rounds the division. This is what converting the
  // decoded RGB would give, built here only to show that it is not what the luma gives.
  const Pixels grayOfRgb = Map(rgb, 1, [&](int x, int y, int) {
    return uint16_t((299 * rgb.At(x, y, 0) + 587 * rgb.At(x, y, 1) + 114 * rgb.At(x, y, 2) + 500) / 1000);
  });
  // This checks the test image itself. If both ways led to the same text, the comparisons below
  // would pass no matter which of them the command used.
  ASSERT_NE(ReferenceText(luma), ReferenceText(grayOfRgb)) << "the fixture cannot tell luma from converted RGB";
  // The indexed document must come from the RGB, not from the luma. Each colour is rounded to one
  // of six levels, 200 giving (1000 + 127) / 255 = 4, and the three levels form an index from 0 to
  // 215.
  const Pixels cube = Map(rgb, 1, [&](int x, int y, int) {
    auto level = [&](int c) { return (5 * rgb.At(x, y, c) + 127) / 255; };
    return uint16_t(36 * level(0) + 6 * level(1) + level(2));
  });
  for (const auto& [mode, expected] :
       {std::pair<std::string, Pixels>{"grayscale", luma}, {"duotone", luma}, {"indexed", cube}}) {
    // All three modes write the same photo.txt, hence -f from the second one on.
    RunResult r = Run({"-q", "-f", "photo.jpg", "--mode", mode});
    ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_EQ(Text("photo.txt"), ReferenceText(expected)) << mode;
  }
}

TEST_F(GlyphmillCommand, LabAndCmykFilesConvertToOtherModes) {
  // Lab to grayscale keeps the lightness.
  ASSERT_TRUE(WriteTiff(dir / "lab.tif", Pixels{2, 1, 3, {200, 10, 250, 30, 0, 0}}, TiffKind::CieLab));
  // The samples 200 and 30 are the lightness of the two pixels. Their a and b values differ
  // widely, so any influence of those on the gray would show.
  RunResult r = Run({"-q", "lab.tif", "--mode", "grayscale"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("lab.txt"), ReferenceText(Pixels{2, 1, 1, {200, 30}}));
  // No ink is white; full cyan ink leaves green and blue.
  ASSERT_TRUE(WriteTiff(dir / "ink.tif", Pixels{2, 1, 4, {0, 0, 0, 0, 255, 0, 0, 0}}, TiffKind::Cmyk));
  // In the file 0 is no ink. The first pixel therefore becomes white, and the second, with all its
  // cyan, loses its red only.
  r = Run({"-q", "ink.tif", "--mode", "rgb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("ink.txt"), ReferenceText(Pixels{2, 1, 3, {255, 255, 255, 0, 255, 255}}));
}

// A Lab file in an RGB document, through XYZ (D65) to sRGB: white, black,
// gray, a dark gray and the sRGB primaries (ModeConversionTest has the
// exact samples, which the text does not always tell apart).
TEST_F(GlyphmillCommand, LabFilesConvertToRgbThroughXyz) {
  const std::vector<uint16_t> lab = {255, 128, 128, 0,   128, 128, 128, 128, 128, 7, 128,
                                     128, 136, 208, 195, 224, 42,  211, 82,  207, 20};
  // The file holds a and b as signed bytes.
  const Pixels file = Map(Pixels{7, 1, 3, lab}, 3, [&](int x, int, int c) {
    const uint16_t v = lab[size_t(x) * 3 + size_t(c)];
    return uint16_t(c == 0 ? v : v ^ 0x80);
  });
  ASSERT_TRUE(WriteTiff(dir / "lab.tif", file, TiffKind::CieLab));
  RunResult r = Run({"-q", "lab.tif", "--mode", "rgb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("lab.txt"), ReferenceText(Pixels{7, 1, 3, {255, 255, 255, 0, 0, 0,   119, 119, 119, 10, 10,
                                                            10,  255, 2,   1, 7, 255, 4,   0,   1,   255}}));
}

// A gray file in an RGB document: R = G = B = Y.
TEST_F(GlyphmillCommand, GrayFilesInRgbDocumentsRepeatTheGray) {
  ASSERT_TRUE(WritePng(dir / "gray.png", Pixels{3, 1, 1, {0, 77, 255}}, PngKind::Gray));
  RunResult r = Run({"-q", "gray.png", "--mode", "rgb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("gray.txt"), ReferenceText(Pixels{3, 1, 3, {0, 0, 0, 77, 77, 77, 255, 255, 255}}));
}

TEST_F(GlyphmillCommand, BitmapDocumentsAreNotOfferedAndTheMessageNamesTheModes) {
  ASSERT_TRUE(WriteTiff(dir / "bits.tif", Pixels{8, 2, 1, {0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
                        TiffKind::Bilevel, 1));
  ASSERT_TRUE(WritePng(dir / "gray.png", Pattern(3, 3, 1), PngKind::Gray));
  // There are two ways to a Bitmap document: a file of 1-bit samples opened as it is, and a
  // grayscale file converted with --mode. Both must end with status 1 and the list of modes that
  // are offered.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bits.tif"}, std::vector<std::string>{"gray.png", "--mode", "bitmap"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not offered for Bitmap documents"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Grayscale"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Lab Color"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists("bits.txt"));
  EXPECT_FALSE(Exists("gray.txt"));
  // Converted to grayscale, the bits become black and white.
  RunResult r = Run({"-q", "bits.tif", "--mode", "grayscale"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A 0 bit is black and comes out as the densest character, a 1 bit as a space. The first row, 0
  // 1 1 0 1 0 0 1, therefore reads as an @, two spaces, an @, a space, two @ and a space.
  EXPECT_EQ(Text("bits.txt"), "@  @ @@ \n    @@@@\n");
}

// ---- Where the text goes -----------------------------------------------------

class Output : public GlyphmillCommand {
 protected:
  // SetUp runs once the fixture's members exist, so the folder and the image are ready to use. The
  // picture is put in a subfolder so that a text next to the image can be told from one in the
  // working folder.
  void SetUp() override {
    fs::create_directory(dir / "pics");
    ASSERT_TRUE(WritePng(dir / "pics/photo.png", image, PngKind::Rgb));
  }
  // The expected content of nearly all texts in these tests; it is the same pattern that SetUp
  // writes into photo.png.
  Pixels image = Pattern(4, 3, 3);
};

TEST_F(Output, DefaultIsNextToTheImage) {
  RunResult r = Run({"pics/photo.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("pics/photo.txt"), ReferenceText(image));
  // Without -q the result line goes to standard error and names the path of the text relative to
  // the working folder, just as the image was given.
  EXPECT_NE(r.err.find("pics/photo.txt"), std::string::npos);
}

TEST_F(Output, NamedFileAndFolders) {
  RunResult r = Run({"-q", "pics/photo.png", "-o", "art.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("art.txt"), ReferenceText(image));

  fs::create_directory(dir / "out");
  for (const char* folder : {"out/", "out"}) {
    // The text of the round before must be gone, or the second spelling could pass on the first
    // one's result. Both spellings name an existing folder, with and without the slash at the end.
    // Removing a file that is not there is no error.
    fs::remove(dir / "out/photo.txt");
    r = Run({"-q", "pics/photo.png", "-o", folder});
    ASSERT_EQ(r.status, 0) << folder << ": " << r.err;
    EXPECT_EQ(Text("out/photo.txt"), ReferenceText(image)) << folder;
  }
  // The slash says that a folder is meant. A missing one is a usage error; it is not created.
  r = Run({"pics/photo.png", "-o", "missing/"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
}

TEST_F(Output, NamesTheModuleWouldChangeAreRefused) {
  const auto before = Snapshot(dir.Path());
  // The extension must be exactly .txt in small letters. Another one, none at all and capital
  // letters are all refused.
  for (const char* name : {"art.csv", "art", "art.TXT"}) {
    RunResult r = Run({"pics/photo.png", "-o", name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find(".txt"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST_F(Output, StandardOutputGoesThroughAPrivateFolder) {
  fs::create_directory(dir / "tmp");
  // The command inherits the environment of this process, so the variable leads its temporary
  // files into a folder the test can look into. It is taken back right after the run and before
  // the checks, since a failing ASSERT leaves the test at once and the setting would then reach
  // later tests.
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  RunResult r = Run({"pics/photo.png", "-o", "-"});
  unsetenv("TMPDIR");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ReferenceText(image));
  EXPECT_FALSE(Exists("pics/photo.txt"));
  // The run must clean up after itself: neither its private folder nor a file may be left here.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// Standard output that is one of the images (appended to it, or the image
// itself, under any name) is refused before anything is written, as cat
// refuses it; the image stays as it was.
TEST_F(Output, StandardOutputThatIsAnInputImageIsRefused) {
  ASSERT_TRUE(WritePng(dir / "pics/b.png", Pattern(3, 3, 1), PngKind::Gray));
  fs::create_hard_link(dir / "pics/b.png", dir / "pics/hard.png");
  const auto before = Snapshot(dir.Path());
  const std::pair<std::string, std::string> cases[] = {
      {"pics/photo.png pics/b.png -o - >> pics/b.png", "pics/b.png: input file is output file"},
      {"pics/b.png -o - >> pics/hard.png", "pics/b.png: input file is output file"},
      {"- -o - < pics/b.png >> pics/b.png", "-: input file is output file"},
  };
  for (const auto& [command, says] : cases) {
    RunResult r = test_support::RunProgram("/bin/sh", {"-c", "exec \"$0\" " + command, GLYPHMILL_PROGRAM}, dir.Path());
    EXPECT_EQ(r.status, 2) << command << ": " << r.err;
    EXPECT_NE(r.err.find("glyphmill: " + says + " (standard output goes to this image); nothing was written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(dir.Path()), before) << command;
  }
  // Standard output appended to another file takes the text.
  RunResult r = test_support::RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" pics/photo.png -o - >> out.log", GLYPHMILL_PROGRAM}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("out.log"), ReferenceText(image));
}

// Standard output that cannot take the text: the reason is named, the status
// says so, and the private folder is gone all the same.
TEST_F(Output, StandardOutputThatFailsIsReportedWithItsReason) {
  fs::create_directory(dir / "tmp");
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // Each write to /dev/full fails as on a full disk. The shell is there for the redirection only:
  // "$0" is the program's path, passed after the command string, and exec puts the program in the
  // shell's place, so that the status is the command's own.
  RunResult r = test_support::RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" pics/photo.png -o - > /dev/full", GLYPHMILL_PROGRAM}, dir.Path());
  unsetenv("TMPDIR");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("writing to standard output failed: No space left on device"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(Output, AnExistingTextIsReplacedOnlyWhenNamedOrForced) {
  // The old content is not a text the command could have written for this image, so an unchanged
  // file and a replaced one cannot be mistaken for each other.
  WriteFileBytes(dir / "pics/photo.txt", "keep me");
  RunResult r = Run({"pics/photo.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(Text("pics/photo.txt"), "keep me");

  r = Run({"-q", "pics/photo.png", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("pics/photo.txt"), ReferenceText(image));

  WriteFileBytes(dir / "named.txt", "old");
  // No --force here: naming the file with -o is consent enough to replace it, unlike the default
  // name in the first run.
  r = Run({"-q", "pics/photo.png", "-o", "named.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("named.txt"), ReferenceText(image));
}

TEST_F(Output, TheInputImageIsNeverTheOutputEvenWithForce) {
  // A PNG under a .txt name: the default name of its text would be the image itself.
  fs::copy_file(dir / "pics/photo.png", dir / "pics/shot.txt");
  // twin.png's text would go to twin.txt, another name of photo.png.
  fs::copy_file(dir / "pics/photo.png", dir / "pics/twin.png");
  fs::create_hard_link(dir / "pics/photo.png", dir / "pics/twin.txt");
  // Taken after the copies and links are made. Each round removes the one text it may create, so
  // the folder must be back in this state at the end.
  const auto before = Snapshot(dir.Path());
  // The image whose text would land on an input is refused alone (status 1);
  // the others of its batch are exported.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pics/shot.txt", "--force"},
        std::vector<std::string>{"pics/shot.txt", "-o", "pics/shot.txt"},
        std::vector<std::string>{"pics/photo.png", "pics/shot.txt", "-o", "pics/", "--force"},
        std::vector<std::string>{"pics/twin.png", "pics/photo.png", "--force", "-j", "2"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("input image"), std::string::npos) << r.err;
    // Runs whose first argument is shot.txt hold that image alone and write nothing. The two
    // others also hold photo.png, whose text must appear although its companion was refused.
    const bool batch = args[0] != "pics/shot.txt";
    EXPECT_EQ(Exists("pics/photo.txt"), batch) << args[0];
    fs::remove(dir / "pics/photo.txt");
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// A name typed in the save dialog that is an input image, under any of its
// names, is refused before the question about replacing it, and asked again.
TEST_F(Output, TheSaveDialogRefusesAnInputImage) {
  const Pixels other = Pattern(2, 2, 1);
  ASSERT_TRUE(WritePng(dir / "pics/other.png", other, PngKind::Gray));
  // The target of a symbolic link counts from the link's own folder, so the plain name points to
  // the photo next to it.
  fs::create_symlink("photo.png", dir / "pics/link.png");
  fs::create_hard_link(dir / "pics/photo.png", dir / "pics/hard.png");
  const std::string photoBytes = Text("pics/photo.png"), otherBytes = Text("pics/other.png");
  // The first dialog is other.png's: its own name, then the batch's next image.
  for (const char* typed : {"other.png", "photo.png", "link.png", "hard.png"}) {
    // The texts of the round before would bring up the question about replacing them and use up an
    // answer.
    fs::remove(dir / "pics/y.txt");
    fs::remove(dir / "pics/second.txt");
    // The first line is the refused name. The second must be taken as the next file name and give
    // y.txt; were the question about replacing asked after all, the same y would agree to it and
    // the image would be lost. The third line answers the dialog of the second image.
    RunResult r = Run({"pics/other.png", "pics/photo.png", "-i"}, std::string(typed) + "\ny\nsecond\n");
    ASSERT_EQ(r.status, 0) << typed << ": " << r.err;
    EXPECT_NE(r.err.find("/pics/" + std::string(typed) + " is an input image; type another name."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Replace it?"), std::string::npos) << r.err;
    EXPECT_EQ(Text("pics/photo.png"), photoBytes) << typed;
    EXPECT_EQ(Text("pics/other.png"), otherBytes) << typed;
    EXPECT_EQ(Text("pics/y.txt"), ReferenceText(other)) << typed;
    EXPECT_EQ(Text("pics/second.txt"), ReferenceText(image)) << typed;
  }
}

// The action file is written after the export: a target that would replace
// an input image or the text just written is refused before anything is.
TEST_F(Output, ARecordTargetThatIsAnInputOrTheTextIsRefused) {
  WriteFileBytes(dir / "pics/photo.txt", "old text");
  fs::create_hard_link(dir / "pics/photo.png", dir / "pics/hard.png");
  // The action is saved only as a regular file of its own: never through a
  // link (dangling ones included), into a FIFO or to a device.
  fs::create_symlink("photo.txt", dir / "pics/to-text.json");
  fs::create_symlink("nowhere.json", dir / "dangling.json");
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // Taken when all links and the FIFO are in place, so whatever a refused run adds or changes
  // shows as a difference.
  const auto before = Snapshot(dir.Path());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--record", "pics/photo.png"}, "--record pics/photo.png: that is an input image; refusing even with --force"},
      {{"--record", "pics/hard.png"}, "that is an input image"},
      {{"--record", "pics/photo.txt"}, "the text of pics/photo.png is written there"},
      {{"-o", "art.txt", "--record", "./art.txt"}, "the text of pics/photo.png is written there"},
      {{"--record", "pics"}, "that is a folder"},
      {{"--record", "missing/act.json"}, "the folder does not exist"},
      {{"-o", "-", "--record", "act.json"}, "-o - writes it to standard output"},
      {{"--record", "pics/to-text.json"}, "--record pics/to-text.json: that is a symbolic link"},
      {{"-o", "other.txt", "--record", "dangling.json"}, "--record dangling.json: that is a symbolic link"},
      {{"--record", "fifo.json"}, "--record fifo.json: that is not a regular file"},
      {{"--record", "/dev/full"}, "--record /dev/full: that is not a regular file"},
  };
  for (const auto& [extra, message] : cases) {
    // --force is given in each case, which shows that none of these refusals can be overridden by
    // it.
    std::vector<std::string> args = {"pics/photo.png", "--force"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Run(args);
    // An unusable target for the action is a usage error, found before the export: the snapshot
    // below shows that not even the text was replaced.
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
  // The check follows the link, so it would turn true if the run had created the file the link
  // points to.
  EXPECT_FALSE(fs::exists(dir / "dangling.json")) << "the link still points nowhere";
  EXPECT_FALSE(Exists("other.txt"));
}

// A run killed while it writes to standard output leaves its private folder,
// one killed while it copies standard input its copy. The next run that
// makes one of them removes those of its kind once no live run holds their
// lock, and leaves alone a live run's, those whose name merely starts alike,
// and the other kind's; a run that makes neither looks at none.
TEST_F(Output, RunsRemoveOnlyWhatKilledRunsOfTheirKindLeftInTmpdir) {
  // A process id that is surely gone: a child's, waited for.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  struct Kind {
    std::string prefix;
    bool folder;
    std::vector<std::string> run;
  };
  const Kind kinds[] = {{"glyphmill-stdout-", true, {"pics/photo.png", "-o", "-"}},
                        {"glyphmill-input-", false, {"-", "-o", "in.txt"}}};
  std::vector<std::string> everything = {"someone-elses"};
  std::vector<int> held;
  for (const Kind& kind : kinds) {
    const std::string abandoned = kind.prefix + dead + "-aB3dE9", locked = kind.prefix + dead + "-Zx81Qp";
    for (const std::string& name :
         {abandoned, locked, kind.prefix + alive + "-q0W2e4", kind.prefix + "notes", kind.prefix + "test-aB3dE9"}) {
      if (kind.folder)
        fs::create_directories(tmp / name);
      else
        WriteFileBytes(tmp / name, "half an image");
      everything.push_back(name);
    }
    if (kind.folder) WriteFileBytes(tmp / abandoned / ("photo.txt.glyphmill-" + dead + ".tmp"), "half a text");
    held.push_back(open((tmp / locked).c_str(), O_RDONLY));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
  }
  fs::create_directories(tmp / "someone-elses");
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto without = [&](const std::string& name) {
    everything.erase(std::remove(everything.begin(), everything.end(), name), everything.end());
    std::sort(everything.begin(), everything.end());
    return everything;
  };
  setenv("TMPDIR", tmp.c_str(), 1);
  RunResult r = Run({"-q", "pics/photo.png", "-o", "plain.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(left(), without(""));
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.prefix);
    r = Run(kind.run, Text("pics/photo.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(left(), without(kind.prefix + dead + "-aB3dE9"));
  }
  unsetenv("TMPDIR");
  for (int fd : held) close(fd);
  EXPECT_EQ(Text("in.txt"), ReferenceText(image));
}

// -o - and an image from standard input pass through TMPDIR: where it is
// missing, not a folder, or so long that the module's paths in it cannot be
// made, the message names the folder and why, and nothing is written.
TEST_F(Output, ATmpdirThatCannotBeUsedIsNamedWithTheReason) {
  WriteFileBytes(dir / "a-file", "");
  // A folder that exists, whose path leaves no room for the module's.
  fs::path deep = dir.Path();
  while (deep.string().size() < 300) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  const std::string missing = dir / "missing", file = dir / "a-file";
  const struct {
    std::string tmpdir;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {missing,
       {"pics/photo.png", "-o", "-"},
       "pics/photo.png: cannot make the private folder the text passes through on its way to standard output: "
       "the folder " +
           missing + " does not exist; TMPDIR names another folder for it"},
      {file, {"pics/photo.png", "-o", "-"}, ": " + file + " is not a folder; TMPDIR names another folder for it"},
      {deep, {"pics/photo.png", "-o", "-"}, ": in " + deep.string() + " the path of the text would have "},
      {missing,
       {"-", "-o", "in.txt"},
       "-: cannot make the copy glyphmill reads it from: the folder " + missing +
           " does not exist; TMPDIR names another folder for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const auto before = Snapshot(dir.Path());
    RunResult r = Run(c.args, Text("pics/photo.png"));
    unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }
}

TEST_F(Output, BatchInParallelProcesses) {
  std::vector<std::string> names;
  std::vector<Pixels> images;
  for (int i = 0; i < 5; ++i) {
    // The images have different sizes, from 3 x 2 up to 7 x 6, so a text that went to the wrong
    // name in a parallel run does not match.
    images.push_back(Pattern(3 + i, 2 + i, 1));
    names.push_back("b" + std::to_string(i) + ".png");
    ASSERT_TRUE(WritePng(dir / names.back(), images.back(), PngKind::Gray));
  }
  // -j 64: more workers than cores, which then decode on the host's thread.
  for (const char* jobs : {"3", "64"}) {
    // --force is needed because the second round finds the texts of the first.
    std::vector<std::string> args = {"-j", jobs, "--force"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary must count all images once, however many workers shared them.
    EXPECT_NE(r.err.find("5 of 5 images exported"), std::string::npos) << r.err;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Text("b" + std::to_string(i) + ".txt"), ReferenceText(images[size_t(i)]));
  }

  // One bad image fails alone, and the status says so.
  WriteFileBytes(dir / "bad.png", "\x89PNG\r\n\x1a\nnot really");
  // The bad image stands between two good ones, and b0.png and b1.png have texts from the rounds
  // above, hence --force.
  RunResult r = Run({"-j", "2", "-q", "--force", "b0.png", "bad.png", "b1.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not exported: bad.png"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("bad.txt"));
}

// -j N starts the largest images first: the texts, the status, the
// messages (in the order they come) and the summary are those of the images
// taken in the order given.
TEST_F(Output, ABatchLargestFirstEndsAsOneInTheOrderGiven) {
  std::vector<std::string> args = {"--force"};
  std::vector<Pixels> images;
  for (int i = 0; i < 6; ++i) {
    // Sizes that do not follow the order given.
    const int side = 4 + (i * 37) % 23;
    images.push_back(Pattern(side * 3, side, 1));
    args.push_back("b" + std::to_string(i) + ".png");
    ASSERT_TRUE(WritePng(dir / args.back(), images.back(), PngKind::Gray));
  }
  WriteFileBytes(dir / "bad.png", "\x89PNG\r\n\x1a\nnot really");
  args.insert(args.begin() + 3, "bad.png");
  args.insert(args.begin() + 5, "missing.png");
  const auto lines = [](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  };
  RunResult inOrder = Run(args);
  std::vector<std::string> inOrderLines = lines(inOrder.err);
  ASSERT_FALSE(inOrderLines.empty());
  const std::string summary = inOrderLines.back();
  EXPECT_NE(summary.find("6 of 8 images exported; not exported: bad.png missing.png"), std::string::npos) << summary;
  std::sort(inOrderLines.begin(), inOrderLines.end());
  for (const char* jobs : {"2", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    std::vector<std::string> parallel = {"-j", jobs};
    parallel.insert(parallel.end(), args.begin(), args.end());
    for (int i = 0; i < 6; ++i) fs::remove(dir / ("b" + std::to_string(i) + ".txt"));
    RunResult r = Run(parallel);
    EXPECT_EQ(r.status, inOrder.status);
    std::vector<std::string> got = lines(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), summary);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, inOrderLines);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Text("b" + std::to_string(i) + ".txt"), ReferenceText(images[size_t(i)]));
  }
}

// A problem of one image is told for that image, nothing of it is written,
// and the others are exported (status 1), in one process or in workers;
// --skip-existing skips an image whose text exists, with a note (status 0).
TEST_F(Output, OneImagesProblemCostsOnlyThatImage) {
  for (const char* name : {"a.png", "b.png", "c.png"}) fs::copy_file(dir / "pics/photo.png", dir / name);
  WriteFileBytes(dir / "b.txt", "b's earlier text");
  fs::create_symlink("nowhere.txt", dir / "c.txt");
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    RunResult r = Run({"-j", jobs, "a.png", "b.png", "c.png", "missing.png"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("b.png: b.txt exists; use --force to replace it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("c.png: c.txt is a symbolic link"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of 4 images exported; not exported:"), std::string::npos) << r.err;
    EXPECT_EQ(Text("a.txt"), ReferenceText(image));
    EXPECT_EQ(Text("b.txt"), "b's earlier text");
    EXPECT_TRUE(fs::is_symlink(dir / "c.txt"));
    fs::remove(dir / "a.txt");
  }

  RunResult r = Run({"--skip-existing", "a.png", "b.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("b.png: b.txt exists; skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 2 images exported, 1 skipped (their texts exist)"), std::string::npos) << r.err;
  EXPECT_EQ(Text("b.txt"), "b's earlier text");
  r = Run({"--skip-existing", "-q", "b.png", "-o", "b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("b.txt"), "b's earlier text");
  r = Run({"--skip-existing", "--force", "b.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give one of them"), std::string::npos) << r.err;
}

TEST_F(Output, ABatchWritingOneFileTwiceIsRefusedBeforeWriting) {
  // photo.png and photo.jpg differ only in their extension, so both would be exported to
  // photo.txt.
  ASSERT_TRUE(WriteJpeg(dir / "pics/photo.jpg", image));
  const auto before = Snapshot(dir.Path());
  RunResult r = Run({"pics/photo.png", "pics/photo.jpg", "-j", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("would both be written to"), std::string::npos) << r.err;
  // Here the clash comes from -o, which gives two images a single file.
  r = Run({"pics/photo.png", "pics/photo.jpg", "-o", "one.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// The workers start before the checks; a usage error is told once, by the
// program itself, and the workers end without a word or a file.
TEST_F(Output, AParallelBatchsUsageErrorIsToldOnceAndNothingIsWritten) {
  ASSERT_TRUE(WritePng(dir / "pics/other.png", image, PngKind::Gray));
  const auto before = Snapshot(dir.Path());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--plugin", "nowhere.8be"}, "no module at"},
      {{"--mode", "sepia"}, "unknown mode"},
      {{"--play", "missing.json"}, "missing.json"},
      {{"-o", "missing/"}, "does not exist"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> args = {"-j", "4", "pics/photo.png", "pics/other.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // Exactly one line end means exactly one message. A worker repeating the error, or adding one
    // of its own, would raise the count.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// Targets the module could not write, and option values that name none,
// are refused before anything is written, in the program's own words.
struct Refusal {
  // Names the test instance, so only letters, digits and underscores are possible.
  std::string name;
  // Prepares the folder for the case; it is nullptr where the photo from SetUp is all that is
  // needed.
  std::function<void(const TempFolder& dir)> make;
  std::vector<std::string> args;
  // A part of the message that must appear on standard error.
  std::string says;
  int status = 2;  // 2: a usage error; 1: a problem of the image alone
};

std::ostream& operator<<(std::ostream& os, const Refusal& c) { return os << c.name; }

class Refused : public Output, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, BeforeWritingWithAMessageThatSaysWhy) {
  const Refusal& c = GetParam();
  // Calling an empty std::function would throw, and many entries have none.
  if (c.make) c.make(dir);
  // Taken after the preparation, so the case's own links and files belong to the state that must
  // not change.
  const auto before = Snapshot(dir.Path());
  RunResult r = Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  // rfind with position 0 looks only at the start of the string: the message must begin with the
  // program's name.
  EXPECT_EQ(r.err.rfind("glyphmill: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// The entries with status 1 concern the target of a single image, which would cost only that image
// in a batch. The others leave the default 2, because the arguments themselves cannot be carried
// out for any image.
const Refusal kRefusals[] = {
    {"link_to_a_file",
     [](const TempFolder& d) {
       WriteFileBytes(d / "real.txt", "keep me");
       fs::create_symlink("real.txt", d / "link.txt");
     },
     {"pics/photo.png", "-o", "link.txt"},
     "link.txt is a symbolic link",
     1},
    {"dangling_link",
     [](const TempFolder& d) { fs::create_symlink("nowhere.txt", d / "link.txt"); },
     {"pics/photo.png", "-o", "link.txt", "-j", "2"},
     "name the file itself",
     1},
    {"link_next_to_the_image",
     [](const TempFolder& d) { fs::create_symlink("../elsewhere.txt", d / "pics/photo.txt"); },
     {"pics/photo.png", "--force"},
     "pics/photo.txt is a symbolic link, and the module writes only regular files; remove the link",
     1},
    {"file_as_folder", nullptr, {"pics/photo.png", "-o", "pics/photo.png/"}, "pics/photo.png is not a folder"},
    {"file_in_a_file", nullptr, {"pics/photo.png", "-o", "pics/photo.png/a.txt"}, "pics/photo.png is not a folder", 1},
    {"missing_folder", nullptr, {"pics/photo.png", "-o", "texts/"}, "the folder texts/ does not exist; create it"},
    {"empty_output", nullptr, {"pics/photo.png", "-o", ""}, "-o needs a path"},
    {"jobs_not_a_number",
     nullptr,
     {"pics/photo.png", "-j", "abc"},
     "-j abc: give the number of images to export at once, a whole number from 1 to 256"},
    {"jobs_out_of_range", nullptr, {"pics/photo.png", "-j", "257"}, "from 1 to 256"},
    {"jobs_missing", nullptr, {"pics/photo.png", "-j"}, "see glyphmill --help"},
    {"dash_image_name", nullptr, {"-photo.png"}, "write ./-photo.png or put -- before it"},
    {"unknown_option",
     nullptr,
     {"pics/photo.png", "--no-such-option"},
     "unknown option --no-such-option; see glyphmill --help"},
};

INSTANTIATE_TEST_SUITE_P(Targets, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& testCase) { return testCase.param.name; });

TEST_F(Output, AnImageWhoseNameStartsWithADashIsGivenAfterTheOptions) {
  fs::copy_file(dir / "pics/photo.png", dir / "-photo.png");
  // After -- nothing is read as an option, and with ./ in front the name no longer starts with a
  // dash. Both lead to the same text, so -f lets the second run replace the first one's.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "-f", "--", "-photo.png"},
                                               std::vector<std::string>{"-q", "-f", "./-photo.png"}}) {
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << args.back() << ": " << r.err;
    EXPECT_EQ(Text("-photo.txt"), ReferenceText(image));
  }
}

// Runs exporting onto one target at the same moment take turns: 8 at once,
// round after round, every one succeeds and the target holds one of their
// texts whole, with nothing left beside it (before, most met another's
// replace and ended with "could not be replaced or created").
TEST_F(Output, RunsExportingOntoOneTargetTakeTurnsAndAllSucceed) {
  constexpr int kRuns = 8, kRounds = 5;
  std::vector<std::string> texts;
  for (int i = 0; i < kRuns; ++i) {
    const Pixels pixels = Pattern(160 + i, 120, 1);
    ASSERT_TRUE(WritePng(dir / ("img" + std::to_string(i) + ".png"), pixels, PngKind::Gray));
    texts.push_back(ReferenceText(pixels));
  }
  fs::create_directory(dir / "rounds");
  const std::string script = R"(
    program=$0
    for round in 1 2 3 4 5; do
      pids=
      for i in 0 1 2 3 4 5 6 7; do "$program" -q img$i.png -o shared.txt & pids="$pids $!"; done
      for pid in $pids; do wait $pid || echo "round $round: status $?" >&2; done
      cp shared.txt rounds/$round.txt
    done)";
  RunResult r = test_support::RunProgram("/bin/sh", {"-c", script, GLYPHMILL_PROGRAM}, dir.Path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (int round = 1; round <= kRounds; ++round) {
    const std::string text = Text("rounds/" + std::to_string(round) + ".txt");
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << "round " << round << ": no whole text";
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.Path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return name.find("shared") != std::string::npos; }),
            1)
      << "a temporary or lock file was left";
}

// A file the module could not replace: the message tells what looking at it
// afterwards showed.
TEST_F(Output, AFileThatCannotBeReplacedIsReportedWithItsReason) {
  WriteFileBytes(dir / "locked.txt", "old");
  // This replaces all permission bits, leaving the file readable by its owner and writable by no
  // one.
  fs::permissions(dir / "locked.txt", fs::perms::owner_read);
  RunResult r = Run({"pics/photo.png", "-o", "locked.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("locked.txt could not be replaced or created: the old file is read-only"), std::string::npos)
      << r.err;
  EXPECT_EQ(Text("locked.txt"), "old");

  WriteFileBytes(dir / "held.txt", "old");
  const int fd = open((dir / "held.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A shared lock on a descriptor that stays open during the run stands for another program using
  // the file. O_CLOEXEC above keeps the started command from inheriting the descriptor; the lock
  // ends when it is closed after the run.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  r = Run({"pics/photo.png", "-o", "held.txt"});
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("held.txt could not be replaced or created: another program holds it open"), std::string::npos)
      << r.err;
  EXPECT_EQ(Text("held.txt"), "old");
}

// ---- Actions -----------------------------------------------------------------

class Actions : public GlyphmillCommand {
 protected:
  // The image used for recording and those used for replaying lie in different folders, so the
  // place of a text tells whether the recorded folder or the image's own was used.
  void SetUp() override {
    for (const char* folder : {"src", "other"}) fs::create_directory(dir / folder);
    ASSERT_TRUE(WritePng(dir / "src/a.png", a, PngKind::Gray));
    ASSERT_TRUE(WritePng(dir / "other/b.png", b, PngKind::Gray));
    ASSERT_TRUE(WritePng(dir / "other/c.png", c, PngKind::Gray));
  }
  std::string Recorded() { return ReadFile(dir / "act.json"); }
  // Three different sizes, 3 x 2, 4 x 3 and 2 x 5, so a text shows which of the images it was made
  // from.
  Pixels a = Pattern(3, 2, 1), b = Pattern(4, 3, 1), c = Pattern(2, 5, 1);
};

TEST_F(Actions, KeptNameRecordsTheFolderAndReplaysUnderEachDocumentsName) {
  // Typing the proposed base name keeps the proposed name.
  RunResult r = Run({"src/a.png", "-i", "--record", "act.json"}, "a\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/a.txt"), ReferenceText(a));
  // The quotation mark right after the slash shows that the recorded path ends with the folder and
  // no file name follows.
  EXPECT_NE(Recorded().find("/src/\""), std::string::npos) << Recorded();

  // Since only a folder was recorded, the two images get names of their own in it and do not
  // overwrite each other.
  r = Run({"-q", "other/b.png", "other/c.png", "--play", "act.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/b.txt"), ReferenceText(b));
  EXPECT_EQ(Text("src/c.txt"), ReferenceText(c));
  EXPECT_FALSE(Exists("other/b.txt"));
}

TEST_F(Actions, TypedNameRecordsTheFileAndReplaysIntoIt) {
  RunResult r = Run({"src/a.png", "-i", "--record", "act.json"}, "art\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // A name other than the proposed one is recorded in full, with the .txt that was added to what
  // was typed.
  EXPECT_NE(Recorded().find("/src/art.txt\""), std::string::npos) << Recorded();
  // src/art.txt still holds the first export. The replay replaces it without --force, because the
  // action names the file.
  r = Run({"-q", "other/b.png", "--play", "act.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/art.txt"), ReferenceText(b));
}

// Answers from a pipe: an empty line takes the proposal, as Enter does on a
// terminal (so a script can record "the proposed name kept"), an empty line
// at "Replace it?" stays no, and the end of input cancels.
TEST_F(Actions, PipedEmptyLinesTakeTheProposalAndTheEndCancels) {
  RunResult r = Run({"src/a.png", "-i", "--record", "act.json"}, "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/a.txt"), ReferenceText(a));
  EXPECT_NE(Recorded().find("/src/\""), std::string::npos) << Recorded();
  WriteFileBytes(dir / "src/a.txt", "kept");
  // The first empty line accepts the proposed a.txt, which exists. The second leaves the question
  // about replacing it at no, and then the input ends, which cancels the dialog that is asked
  // again.
  r = Run({"src/a.png", "-i"}, "\n\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Replace it? [y/N]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cancelled in the save dialog"), std::string::npos) << r.err;
  EXPECT_EQ(Text("src/a.txt"), "kept");
  // Without even an empty line nothing is accepted, so the proposal is not taken.
  r = Run({"src/a.png", "-i"}, "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Text("src/a.txt"), "kept");
}

// A recording made without dialog from relative paths holds the absolute
// path, so that a replay from another folder writes where the export did.
TEST_F(Actions, ARelativeExportRecordsAnAbsolutePath) {
  // The command runs inside src here, not in the test's folder, so the action file given as
  // ../act.json lands where Recorded reads it.
  RunResult r = RunGlyphmill({"-q", "a.png", "--force", "--record", "../act.json"}, (dir / "src"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Recorded().find("\"text\": \"" + dir.Folder() + "src/a.txt\""), std::string::npos) << Recorded();
  // The replay starts in another folder. A recorded relative a.txt would land in `other`; the
  // absolute path makes it replace the text in src.
  r = RunGlyphmill({"-q", "b.png", "--play", "../act.json"}, (dir / "other"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/a.txt"), ReferenceText(b));
  EXPECT_FALSE(Exists("other/a.txt"));
}

// A name with another extension than .txt is asked again: the module would
// write it as typed, but a replay of the action would write another file.
TEST_F(Actions, TheSaveDialogAsksAgainForANameThatDoesNotEndInTxt) {
  RunResult r = Run({"src/a.png", "-i", "--record", "act.json"}, "art.csv\nart.TXT\n.profile\nart\n");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* typed : {"art.csv", "art.TXT", ".profile"})
    EXPECT_NE(
        r.err.find("/src/" + std::string(typed) +
                   ": the file type is Glyphmill (*.txt); type a name ending in .txt, or one without an extension"),
        std::string::npos)
        << r.err;
  EXPECT_EQ(Text("src/art.txt"), ReferenceText(a));
  EXPECT_FALSE(Exists("src/art.csv"));
  r = Run({"-q", "other/b.png", "--play", "act.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/art.txt"), ReferenceText(b));
}

// --play takes only an action whose path is text, so --record saves no
// other: a text named with bytes that are not UTF-8 or with a control
// character is exported, its action is not saved (status 3), and the action
// file there stays as it was.
TEST_F(Actions, AnActionThatPlayWouldRefuseIsNotSaved) {
  WriteFileBytes(dir / "act.json", "earlier");
  for (const std::string name : {"caf\xe9.txt", "a\x01z.txt"}) {
    RunResult r = Run({"-q", "src/a.png", "-o", name, "--record", "act.json"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("act.json: the action's 'In  ' path is not text, and --play would refuse it; the text was "
                         "exported, the action was not saved"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Text(name), ReferenceText(a));
    EXPECT_EQ(Recorded(), "earlier");
  }
}

TEST_F(Actions, TheSaveDialogRefusesTheRecordFile) {
  // The typed name counts from the proposed folder src, so ../act.json is the very file that
  // --record is about to write. It is refused, and the second line gives a name that is accepted.
  RunResult r = Run({"src/a.png", "-i", "--record", "act.json"}, "../act.json\nart\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("/act.json is where --record saves the action; type another name."), std::string::npos) << r.err;
  EXPECT_EQ(Text("src/art.txt"), ReferenceText(a));
  EXPECT_NE(Recorded().find("/src/art.txt\""), std::string::npos) << Recorded();
}

// An action name as long as a file name may be is saved (its temporary name
// takes the short form); one that can never be written is refused before
// the export.
TEST_F(Actions, ALongestNameIsRecordedAndOneTooLongIsRefusedBeforeTheExport) {
  const std::string longest = std::string(250, 'a') + ".json";
  RunResult r = Run({"-q", "src/a.png", "--record", longest});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(dir / longest).find("/src/a.txt\""), std::string::npos);
  fs::remove(dir / "src/a.txt");
  const std::string deep = [] {
    std::string path;
    while (path.size() < 4100) path += "./";
    return path + "act.json";
  }();
  const std::pair<std::string, std::string> refused[] = {
      {std::string(251, 'a') + ".json", "the name is 256 bytes long, and a file name here takes at most 255"},
      {deep, "the path is 4108 bytes long, and a path takes at most 4095"},
  };
  for (const auto& [path, says] : refused) {
    const auto before = Snapshot(dir.Path());
    r = Run({"src/a.png", "--record", path});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--record " + path + ": " + says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }
  r = Run({"-q", "other/b.png", "--play", longest});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("src/a.txt"), ReferenceText(b));
}

TEST_F(Actions, ReplayWithDialogsAsksInTheRecordedFolder) {
  ASSERT_EQ(Run({"src/a.png", "-i", "--record", "act.json"}, "a\n").status, 0);
  // With --dialogs the replay asks for a name instead of using the recorded target at once. The
  // folder it offers is the recorded src, although the image lies in `other`.
  RunResult r = Run({"other/b.png", "--play", "act.json", "--dialogs"}, "chosen\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("/src/\n"), std::string::npos) << r.err;
  EXPECT_EQ(Text("src/chosen.txt"), ReferenceText(b));
}

TEST_F(Actions, BrokenActionFilesAreRefused) {
  // This is valid JSON whose descriptor entry has a key and nothing else, so it is refused for its
  // content; the second file is refused because it is not JSON at all.
  WriteFileBytes(dir / "act.json", "{ \"glyphmill-action\": 1, \"descriptor\": [ { \"key\": \"In\" } ] }");
  RunResult r = Run({"other/b.png", "--play", "act.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("act.json"), std::string::npos) << r.err;
  WriteFileBytes(dir / "act.json", "not json");
  EXPECT_EQ(Run({"other/b.png", "--play", "act.json"}).status, 2);
  EXPECT_FALSE(Exists("other/b.txt"));
}

// ---- Bad input ---------------------------------------------------------------

struct BadFile {
  // Both the name of the file and, with its dots replaced, the name of the test. Its extension is
  // the one the file pretends to have.
  std::string name;
  std::function<void(const std::string& path)> make;
  // Entries that leave this out accept any message, as long as it names the file and the status is
  // not 0.
  std::string says = "";  // part of the message, where it matters which
};

std::ostream& operator<<(std::ostream& os, const BadFile& c) { return os << c.name; }

class BadInput : public GlyphmillCommand, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadInput, GivesAClearMessageAndLeavesNoFile) {
  fs::create_directory(dir / "in");
  const std::string path = "in/" + GetParam().name;
  GetParam().make(dir / path);
  // A file that has nothing to do with the run: cleaning up after a failure must not touch it.
  WriteFileBytes(dir / "in/unrelated.txt", "untouched");
  const auto before = Snapshot(dir.Path());
  RunResult r = Run({path});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  // In a build with sanitizers a memory error also ends with a status other than 0. Its report
  // contains this word, so such an end is not taken for a proper refusal.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// Returns a function that runs only in the test, when the path is known. It writes a good file and
// keeps the first two thirds: 600 bytes of 900.
std::function<void(const std::string&)> Truncated(std::function<bool(const std::string&)> write) {
  return [write](const std::string& path) {
    write(path);
    const std::string bytes = ReadFile(path);
    WriteFileBytes(path, bytes.substr(0, bytes.size() * 2 / 3));
  };
}

// Keeps the first `keep` bytes and overwrites the rest with a fixed sequence, so the file keeps
// its size and a failure can be repeated. The byte at 40, for example, becomes (40 * 131 + 7) &
// 0xFF = 127.
std::function<void(const std::string&)> Corrupt(std::function<bool(const std::string&)> write, size_t keep) {
  return [write, keep](const std::string& path) {
    write(path);
    std::string bytes = ReadFile(path);
    for (size_t i = keep; i < bytes.size(); ++i) bytes[i] = char((i * 131 + 7) & 0xFF);
    WriteFileBytes(path, bytes);
  };
}

// A PNG signature and header chunk for any size, with a correct checksum.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string chunk = "IHDR";
  // PNG stores numbers with the highest byte first: 40000 becomes 00 00 9C 40.
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) chunk += char((v >> s) & 0xFF);
  // Bit depth 8, colour type grayscale, and 0 for compression, filter and interlacing. The length
  // is given because a literal with zero bytes would otherwise end at the first one.
  chunk += std::string("\x08\x00\x00\x00\x00", 5);
  // A chunk's checksum covers its type and data but not its length field, so it is computed before
  // the length 13 is put in front. With a correct checksum the reader has no reason to refuse the
  // file before it looks at the size.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\x00\x00\x00\x0d", 4) + chunk;
  for (int s = 24; s >= 0; s -= 8) out += char((crc >> s) & 0xFF);
  return out;
}

// Cut to `bytes`; stb_image reads in blocks of 128 bytes, and a file that
// ends just at a block's end once passed for whole.
std::function<void(const std::string&)> CutTo(size_t bytes, std::function<bool(const std::string&)> write) {
  return [bytes, write](const std::string& path) {
    write(path);
    WriteFileBytes(path, ReadFile(path).substr(0, bytes));
  };
}

// Changes one byte of a good file, counted from 0, which must lie within the file. In a PSD byte 5
// is the low byte of the version, where 2 means PSB, and byte 25 the low byte of the colour mode,
// where 1 means grayscale. Everything else stays valid, so the refusal can only come from that
// byte.
std::function<void(const std::string&)> Patched(std::function<bool(const std::string&)> write, size_t at, char value) {
  return [write, at, value](const std::string& path) {
    write(path);
    std::string bytes = ReadFile(path);
    bytes[at] = value;
    WriteFileBytes(path, bytes);
  };
}

// A GIF of two colours whose few bytes of image data end long before the
// `width` x `height` frame is complete.
std::string ShortDataGif(uint16_t width, uint16_t height) {
  std::string out = "GIF87a";
  // GIF stores sizes with the low byte first: 300 is 0x012C and becomes 2C 01. The first pair is
  // the screen's size, the second one below the frame's.
  for (int v : {width, height}) out += char(v & 0xFF), out += char(v >> 8);
  // The flag 0x80 announces a global table of two colours, black and white. The comma starts the
  // image descriptor, followed by the frame's left and top position, both 0.
  out += std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00", 14);
  for (int v : {width, height}) out += char(v & 0xFF), out += char(v >> 8);
  // No local table, a code size of 2, one block of two data bytes, the end of the blocks and the
  // trailer. The whole file has 6 + 4 + 14 + 4 + 7 = 35 bytes, the number that the message for
  // lying_size.gif names.
  return out + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}

// Large enough that a cut after two thirds or a changed byte falls into the image data, not only
// into the header. The entries below share these three images.
const Pixels kBig = Pattern(64, 48, 3);
const Pixels kBigGray = Pattern(64, 48, 1);
const Pixels kBig16 = Pattern(64, 48, 3, true);

const BadFile kBadFiles[] = {
    {"truncated.png", Truncated([](const std::string& p) { return WritePng(p, kBig, PngKind::Rgb); })},
    {"corrupt.png", Corrupt([](const std::string& p) { return WritePng(p, kBig, PngKind::Rgb); }, 40)},
    {"truncated.jpg", Truncated([](const std::string& p) { return WriteJpeg(p, kBig); })},
    {"corrupt.jpg", Corrupt([](const std::string& p) { return WriteJpeg(p, kBig); }, 300)},
    {"truncated.tif", Truncated([](const std::string& p) { return WriteTiff(p, kBig, TiffKind::Rgb); })},
    {"corrupt.tif", Corrupt([](const std::string& p) { return WriteTiff(p, kBig, TiffKind::Rgb); }, 8)},
    {"truncated.bmp", Truncated([](const std::string& p) { return WriteBmp(p, kBig); })},
    {"corrupt.bmp", Corrupt([](const std::string& p) { return WriteBmp(p, kBig); }, 2)},
    {"truncated.tga", Truncated([](const std::string& p) { return WriteTga(p, kBig); })},
    {"truncated.gif", Truncated([](const std::string& p) { return WriteGif(p, kBigGray, kPalette); })},
    {"corrupt.gif", Corrupt([](const std::string& p) { return WriteGif(p, kBigGray, kPalette); }, 6)},
    {"truncated.psd", Truncated([](const std::string& p) { return WritePsd(p, kBig); })},
    {"cut_at_block_end.bmp", CutTo(4096, [](const std::string& p) { return WriteBmp(p, kBig); }), "truncated"},
    {"cut_at_block_end.psd", CutTo(4096, [](const std::string& p) { return WritePsd(p, kBig); }), "truncated"},
#if defined(GLYPHMILL_TEST_GIFLIB)
    // Within what its bytes could encode, but the data ends early.
    {"short_data.gif", [](const std::string& p) { WriteFileBytes(p, ShortDataGif(300, 300)); }, "truncated"},
#endif
    {"lying_size.gif", [](const std::string& p) { WriteFileBytes(p, ShortDataGif(20000, 20000)); },
     "more than its 35 bytes"},
    // 20000 x 20000 RGB in run-length packets that 6 MB could hold: more
    // memory than glyphmill decodes into.
    {"huge.tga",
     [](const std::string& p) {
       std::string tga(18, '\0');
       tga[2] = 10;  // run-length true colour
       tga[12] = char(20000 & 0xFF), tga[13] = char(20000 >> 8), tga[14] = char(20000 & 0xFF),
       tga[15] = char(20000 >> 8);
       tga[16] = 24;
       WriteFileBytes(p, tga + std::string(6300000, '\0'));
     },
     "MiB"},
    {"frame_outside.gif",
     [](const std::string& p) {
       WriteGif(p, GifFile{4, 4, kPalette, 0, {GifFrame{2, 2, Pattern(4, 4, 1), false, {}, -1}}});
     },
     "outside"},
#if defined(GLYPHMILL_TEST_GIFLIB)
    {"no_colour_table.gif",
     [](const std::string& p) {
       WriteGif(p, GifFile{4, 4, {}, 0, {GifFrame{0, 0, Indices(4, 4, 3), false, {}, -1}}});
     },
     "colour table"},
#endif
    // stb_image fills the planes a PSD lacks with black, and reads only RGB ones.
    {"one_channel.psd", [](const std::string& p) { WritePsd(p, Pattern(4, 3, 1)); }, "need three"},
    {"grayscale_mode.psd", Patched([](const std::string& p) { return WritePsd(p, Pattern(4, 3, 1)); }, 25, 1),
     "Grayscale mode"},
    {"psb_version.psd", Patched([](const std::string& p) { return WritePsd(p, Pattern(4, 3, 3)); }, 5, 2), "PSB"},
    {"layers_past_end.psd", Patched([](const std::string& p) { return WritePsd(p, Pattern(4, 3, 3)); }, 34, 0x7F),
     "runs past the end"},
    {"truncated_16bit_run_length.psd", Truncated([](const std::string& p) { return WritePsd(p, kBig16, 16, true); }),
     "truncated"},
    // The first row's count says one byte: a literal packet without its bytes.
    {"bad_runs_16bit.psd", Patched([](const std::string& p) { return WritePsd(p, kBig16, 16, true); }, 41, 1),
     "run-length data of channel 1, row 1"},
    {"truncated.ppm", Truncated([](const std::string& p) { return WritePnm(p, kBig); })},
    {"maxval_zero.pgm", [](const std::string& p) { WriteFileBytes(p, "P5\n4 3\n0\n" + std::string(12, '\0')); },
     "maxval of 0"},
    {"maxval_too_large.pgm",
     [](const std::string& p) { WriteFileBytes(p, "P5\n4 3\n65536\n" + std::string(24, '\0')); },
     "maxval of more than 65535"},
    {"above_maxval.pgm", [](const std::string& p) { WriteFileBytes(p, "P5\n2 1\n100\n\x64\x65"); },
     "sample of 101 above its maxval of 100"},
    {"no_maxval.pgm", [](const std::string& p) { WriteFileBytes(p, "P5\n4 3\n"); }, "header ends early"},
    {"letter_in_header.ppm", [](const std::string& p) { WriteFileBytes(p, "P6\n4 x\n255\n" + std::string(36, '\0')); },
     "height is not a number"},
    {"truncated16.pgm", Truncated([](const std::string& p) { return WritePnm(p, kBigGray, 1023); }), "truncated"},
    {"zero.pgm", [](const std::string& p) { WriteFileBytes(p, "P5\n0 0\n255\n"); }},
    {"zero.png", [](const std::string& p) { WriteFileBytes(p, PngHeaderOnly(0, 10)); }},
    {"huge.pgm", [](const std::string& p) { WriteFileBytes(p, "P5\n40000 10\n255\n" + std::string(100, 'x')); }},
    {"huge.png", [](const std::string& p) { WriteFileBytes(p, PngHeaderOnly(40000, 40000)); },
     "is 40000 x 40000 pixels; the host's interface carries at most 32767 rows and columns"},
    {"huger.png", [](const std::string& p) { WriteFileBytes(p, PngHeaderOnly(16777217, 10)); },
     "glyphmill reads images of at most 16777216 rows and columns"},
    {"empty.png", [](const std::string& p) { WriteFileBytes(p, ""); }},
    {"text.png", [](const std::string& p) { WriteFileBytes(p, "hello, not an image\n"); }},
    {"folder.png", [](const std::string& p) { fs::create_directory(p); }},
};

INSTANTIATE_TEST_SUITE_P(Files, BadInput, ::testing::ValuesIn(kBadFiles), [](const auto& testCase) {
  std::string name = testCase.param.name;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
});

#if defined(GLYPHMILL_TEST_GIFLIB)
TEST_F(GlyphmillCommand, AGifCutAnywhereInItsFrameIsRefusedAndOnlyTheTrailerMayBeMissing) {
  const Pixels indices = Indices(40, 30, 5);
  ASSERT_TRUE(WriteGif(dir / "whole.gif", indices, kPalette));
  const std::string bytes = ReadFile(dir / "whole.gif");
  std::vector<size_t> cuts = {bytes.size() - 2, bytes.size() - 3};  // the frame's last block, its end
  // Starting at 10, still within the 13 bytes of header and screen descriptor, the cuts go on in
  // steps of 97 bytes through the tables and the frame's data, so they fall at varied places in
  // its blocks.
  for (size_t cut = 10; cut < bytes.size() - 3; cut += 97) cuts.push_back(cut);
  for (size_t cut : cuts) {
    WriteFileBytes(dir / "cut.gif", bytes.substr(0, cut));
    RunResult r = Run({"-q", "cut.gif"});
    EXPECT_EQ(r.status, 1) << "cut after " << cut << " of " << bytes.size() << " bytes";
    EXPECT_NE(r.err.find("cut.gif: "), std::string::npos) << r.err;
    // No text may remain, whether the cut showed at once or only after rows had been decoded.
    EXPECT_FALSE(Exists("cut.txt")) << cut;
  }
  // Without its trailer the picture is still whole.
  WriteFileBytes(dir / "untrailed.gif", bytes.substr(0, bytes.size() - 1));
  RunResult r = Run({"-q", "untrailed.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("untrailed.txt"), ReferenceText(indices));
}
#endif

TEST_F(GlyphmillCommand, AFileThatEndsMidExportLeavesNoPartialText) {
  // 30000 rows of which the last third is missing: the module has written
  // thousands of lines when the reader fails, and must remove them.
  ASSERT_TRUE(WritePng(dir / "tall.png", Pixels{1000, 30000, 1, std::vector<uint16_t>(30000000, 9)}, PngKind::Gray));
  const std::string bytes = ReadFile(dir / "tall.png");
  WriteFileBytes(dir / "tall.png", bytes.substr(0, bytes.size() * 2 / 3));
  RunResult r = Run({"tall.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tall.png: the image could not be read"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("tall.txt"));
}

TEST_F(GlyphmillCommand, DevicesAndMissingFilesAreNotRead) {
  // /dev/null is empty and /dev/zero never ends, so reading the latter to its end would hang. Both
  // are refused for what they are, and the message names the path.
  for (const std::string path : {"/dev/null", "/dev/zero", "missing.png"}) {
    RunResult r = Run({path, "-o", "out.txt"});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists("out.txt"));
}

// ---- The rest of the command line -----------------------------------------------

TEST_F(GlyphmillCommand, AboutHelpAndVersion) {
  RunResult r = Run({"--about"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Glyphmill"), std::string::npos);
  EXPECT_NE(r.out.find("Version 0.001 Release 1 (12/2001)"), std::string::npos) << r.out;
  r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Examples:"), std::string::npos);
  EXPECT_NE(r.out.find("-m,--mode MODE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gray, grey"), std::string::npos) << r.out;
  // The release's version, and under it the module's own line, each named.
  r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out.rfind(std::string("glyphmill ") + GLYPHMILL_VERSION + " (the release: this command and its packages)\n", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("\nmodule: Version 0.001 Release 1 (12/2001) (its own version line, from its about box)\n"
                       "module file: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Glyphmill.8be\n"), std::string::npos) << r.out;
  r = Run({"--version", "--plugin", "nowhere.8be"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("module: not found (nowhere.8be)"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"--no-such-option"}).status, 2);
  EXPECT_EQ(Run({}).status, 2);
}

// Where a stored pixel (x, y) of a W x H image goes in the upright image, for
// each EXIF orientation: the forward form of what the command does.
Pixels Upright(const Pixels& stored, int orientation) {
  const int w = stored.columns, h = stored.rows;
  // From 5 on the stored rows become columns, so width and height change places: 5 x 3 becomes 3 x
  // 5.
  const bool swaps = orientation >= 5;
  // The samples are allocated in advance because the pixels arrive in the stored order and land
  // anywhere in the upright image.
  Pixels up{swaps ? h : w, swaps ? w : h, stored.planes, std::vector<uint16_t>(stored.samples.size())};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int ux = x, uy = y;
      // 2 mirrors left to right, 3 is a half turn, 4 flips top to bottom, 5 swaps rows and
      // columns, 6 turns clockwise, 7 mirrors along the other diagonal and 8 turns
      // counterclockwise. With 6 and a stored image of 5 x 3, pixel (0, 0) goes to (2, 0), the top
      // right corner, and (4, 2) goes to (0, 4), the bottom left one.
      switch (orientation) {
        case 2: ux = w - 1 - x; break;
        case 3:
          ux = w - 1 - x;
          uy = h - 1 - y;
          break;
        case 4: uy = h - 1 - y; break;
        case 5:
          ux = y;
          uy = x;
          break;
        case 6:
          ux = h - 1 - y;
          uy = x;
          break;
        case 7:
          ux = h - 1 - y;
          uy = w - 1 - x;
          break;
        case 8:
          ux = y;
          uy = w - 1 - x;
          break;
        default: break;
      }
      for (int c = 0; c < stored.planes; ++c)
        up.samples[(size_t(uy) * size_t(up.columns) + size_t(ux)) * size_t(stored.planes) + size_t(c)] =
            stored.At(x, y, c);
    }
  return up;
}

// A JPEG with an EXIF segment whose IFD0 holds only the orientation.
std::string WithExifOrientation(const std::string& jpeg, int orientation, bool bigEndian) {
  // The TIFF header inside the EXIF data: the byte order, the number 42, which is the asterisk,
  // and the offset 8 of the first directory. The lengths are given because the literals contain
  // zero bytes.
  std::string tiff = bigEndian ? std::string("MM\0*\0\0\0\x08", 8) : std::string("II*\0\x08\0\0\0", 8);
  const auto u16 = [&](unsigned v) {
    return bigEndian ? std::string{char(v >> 8), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8)};
  };
  // The directory has one entry: tag 0x0112, type 3 for a 16-bit number, a count of 1 and the
  // value. The value fills only the first two bytes of its four-byte field, hence the u16(0) after
  // it. The last four zeros say that no other directory follows.
  tiff += u16(1) + u16(0x0112) + u16(3) + (bigEndian ? std::string("\0\0\0\x01", 4) : std::string("\x01\0\0\0", 4)) +
          u16(unsigned(orientation)) + u16(0) + std::string(4, '\0');
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker. The payload is 6 + 8 + 2
  // + 12 + 4 = 32 bytes, so the length is 34. It is written with the high byte first, whatever
  // byte order the EXIF data uses.
  const size_t length = payload.size() + 2;
  // The segment goes right behind the two bytes of the start marker, before everything else in the
  // file.
  return jpeg.substr(0, 2) + "\xFF\xE1" + char(length >> 8) + char(length & 0xFF) + payload + jpeg.substr(2);
}

// Each orientation of a TIFF and of a JPEG's EXIF is served upright (sizes
// of the upright image); --no-orient keeps the stored order.
TEST_F(GlyphmillCommand, AnImageStoredTurnedIsExportedUpright) {
  // Width and height differ, so an orientation that fails to swap them gives a text of the wrong
  // shape.
  const Pixels stored = Pattern(5, 3, 1);
  ASSERT_TRUE(WriteJpeg(dir / "plain.jpg", Pattern(7, 4, 1)));
  // The JPEG is decoded once, without an orientation. The tag does not touch the compressed data,
  // so turning these samples gives the reference for all eight files.
  const Pixels jpegStored = DecodeJpeg(dir / "plain.jpg");
  const std::string jpeg = ReadFile(dir / "plain.jpg");
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    ASSERT_TRUE(WriteTiff(dir / "turned.tif", stored, TiffKind::MinIsBlack, 8, {}, orientation));
    // The same names are written in each round; as they are given with -o, they are replaced
    // without --force.
    RunResult r = Run({"-q", "turned.tif", "-o", "turned.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text("turned.txt"), ReferenceText(Upright(stored, orientation)));
    r = Run({"-q", "turned.tif", "-o", "stored.txt", "--no-orient"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text("stored.txt"), ReferenceText(stored));

    // Even orientations are written with the high byte first and odd ones with the low byte first,
    // so both byte orders of EXIF are read.
    WriteFileBytes(dir / "turned.jpg", WithExifOrientation(jpeg, orientation, orientation % 2 == 0));
    r = Run({"-q", "turned.jpg", "-o", "turnedjpg.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text("turnedjpg.txt"), ReferenceText(Upright(jpegStored, orientation)));
  }
}

// An image from standard input ("-") or a pipe is read from a copy, in every
// format told by its bytes; it needs -o and excludes the dialog.
TEST_F(GlyphmillCommand, AnImageFromStandardInputOrAPipe) {
  const Pixels gray = Pattern(6, 4, 1), rgb = Pattern(5, 3, 3);
  ASSERT_TRUE(WritePng(dir / "a.png", gray, PngKind::Gray));
  ASSERT_TRUE(WriteTiff(dir / "a.tif", rgb, TiffKind::Rgb));
  ASSERT_TRUE(WriteJpeg(dir / "a.jpg", gray));
  ASSERT_TRUE(WriteTga(dir / "a.tga", rgb));
  const struct {
    std::string file;
    std::string text;
  } formats[] = {{"a.png", ReferenceText(gray)},
                 {"a.tif", ReferenceText(rgb)},
                 {"a.jpg", ReferenceText(DecodeJpeg(dir / "a.jpg"))}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.file);
    // The file's bytes arrive on standard input without a name, so only their content can tell the
    // format.
    RunResult r = Run({"-q", "-", "-o", "in.txt"}, ReadFile(dir / f.file));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text("in.txt"), f.text);
    // Reading from standard input and writing to standard output go together in one run.
    r = Run({"-", "-o", "-"}, ReadFile(dir / f.file));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, f.text);
  }
  fs::create_directory(dir / "texts");
  // For a folder the text needs a name, and an image from standard input has none to derive it
  // from; stdin.txt is used.
  RunResult r = Run({"-q", "-", "-o", "texts/"}, ReadFile(dir / "a.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("texts/stdin.txt"), ReferenceText(gray));

  // A FIFO named as the image reads the same way.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for writing waits until someone opens it for reading. The writer therefore
  // needs a thread of its own, while this one runs the command that reads; it is joined when the
  // command has ended.
  std::thread writer([&] { WriteFileBytes(dir / "pipe", ReadFile(dir / "a.png")); });
  r = Run({"-q", "pipe", "-o", "piped.txt"});
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("piped.txt"), ReferenceText(gray));

  // TGA has no signature to tell it by; the usage errors say what is needed.
  r = Run({"-", "-o", "tga.txt"}, ReadFile(dir / "a.tga"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(Exists("tga.txt"));
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refusals[] = {
      {{"-"}, "needs -o FILE, -o DIR/ or -o -"},
      {{"-", "-o", "x.txt", "-i"}, "cannot go with the save dialog"},
      {{"-", "-", "-o", "x/"}, "can be read once"},
  };
  for (const auto& c : refusals) {
    // The input holds a good image each time, so the refusal can only come from the arguments.
    r = Run(c.args, ReadFile(dir / "a.png"));
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// --background takes only colours it knows; --invert has no samples to turn
// in an Indexed Color document.
TEST_F(GlyphmillCommand, BackgroundAndInvertAreRefusedWhereTheyCannotApply) {
  ASSERT_TRUE(WritePng(dir / "pal.png", Indices(6, 4, 5), PngKind::Palette, 8, kPalette));
  RunResult r = Run({"pal.png", "--background", "teal-ish"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown colour 'teal-ish' for --background"), std::string::npos) << r.err;
  r = Run({"pal.png", "--invert"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("an Indexed Color document holds indices"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("pal.txt"));
  // Converted to grayscale, the document has samples that can be inverted, so the same option is
  // accepted for the same file. Here grey is another spelling of grayscale.
  r = Run({"-q", "pal.png", "--invert", "--mode", "grey"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// What went wrong is said in the terms of what was typed.
TEST_F(GlyphmillCommand, MistakesOnTheCommandLineAreNamed) {
  ASSERT_TRUE(WritePng(dir / "dsm.png", Pattern(2, 1, 1), PngKind::Gray));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--mode", "dsm.png"}, 2, "unknown mode 'dsm.png' for --mode"},
      {{"dsm.png", "--mode", ""}, 2, "--mode: give a mode (grayscale, rgb,"},
      {{"-o", "dsm.png"}, 2, "no image given: dsm.png was taken as the value of -o"},
      {{"--record", "dsm.png"}, 2, "no image given: dsm.png was taken as the value of --record"},
      {{"--about", "dsm.png"}, 2, "--about shows the module's about box and exports nothing"},
      {{"--help", "dsm.png"}, 2, "--help shows the options and exports nothing"},
      {{"--version", "dsm.png"}, 2, "--version shows the versions and exports nothing"},
      {{"https://example.com/dsm.png"},
       1,
       "https://example.com/dsm.png: glyphmill reads local files; download it first"},
      {{"dsm.png", "-o", "one.txt"}, 0, "dsm.png -> one.txt (1 line)\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists("dsm.txt"));
}

TEST_F(GlyphmillCommand, AFileThatIsNoModuleIsRefused) {
  ASSERT_TRUE(WritePng(dir / "g.png", Pattern(2, 2, 1), PngKind::Gray));
  // The image is also given as the module. It is a readable file but no module, and this counts as
  // a usage error.
  RunResult r = Run({"g.png", "--plugin", "g.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("g.png"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("g.txt"));
}

TEST_F(GlyphmillCommand, QuietPrintsNothingAndProgressNeedsATerminal) {
  ASSERT_TRUE(WritePng(dir / "g.png", Pattern(20, 20, 1), PngKind::Gray));
  // Both streams are joined, so a single character on either of them fails the check.
  RunResult r = Run({"-q", "g.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // Standard error is a pipe here: no bar, only the result line.
  r = Run({"--force", "g.png"});
  // The whole of standard error is compared, not searched, so any trace of a progress bar would
  // show. --force is needed because the quiet run has already written g.txt.
  EXPECT_EQ(r.err, "g.png -> g.txt (20 lines)\n");
}

}  // namespace
