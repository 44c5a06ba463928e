// Image Size: the size arithmetic of --width, --height, --size, --fit and
// --cell-aspect; the resampler against ImageMagick's -resize with the same
// filter; a JPEG's DCT scaling; what resizing makes of indices and alpha.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ImageSize.h"
#include "TestImages.h"
#include "host/PIExport.h"
#include "images/ImageFile.h"

namespace {

using namespace cli_test;
using TempFolder = test_support::ScratchFolder;
using glyphmill::cli::ColorModel;
using glyphmill::cli::ImageLayout;
using glyphmill::cli::ImageReader;
using glyphmill::cli::OpenImageFile;
using glyphmill::cli::PixelSize;
using glyphmill::cli::ResizedImage;
using glyphmill::cli::SizeRequest;
using glyphmill::cli::StoredSizeFor;
using Kind = SizeRequest::Kind;

// ---- The size arithmetic ------------------------------------------------------

struct SizeCase {
  const char* name;
  SizeRequest request;
  int32_t columns, rows;  // the image as stored
  ColorModel model;
  std::optional<int16_t> mode;
  bool keepAlpha;
  int orientation;
  int32_t wantColumns, wantRows;  // as stored; 0: refused
};

SizeRequest Request(Kind kind, int32_t width, int32_t height, std::optional<double> aspect = std::nullopt,
                    int32_t terminal = 80, int32_t lines = 0) {
  SizeRequest request;
  request.kind = kind;
  request.width = width;
  request.height = height;
  request.cellAspect = aspect;
  request.terminalColumns = terminal;
  request.terminalLines = lines;
  return request;
}

const std::optional<int16_t> kFile;
const std::optional<int16_t> kGray = int16_t(plugInModeGrayScale);
const std::optional<int16_t> kRgb = int16_t(plugInModeRGBColor);

TEST(ImageSize, TargetSizesFollowTheOptionsTable) {
  const SizeCase cases[] = {
      // Width alone keeps the pixel aspect: 4000 x 3000 at 400 wide is 300 high.
      {"width", Request(Kind::Width, 400, 0), 4000, 3000, ColorModel::RGB, kFile, false, 1, 400, 300},
      {"width rounds to the nearest", Request(Kind::Width, 3, 0), 4000, 3000, ColorModel::RGB, kFile, false, 1, 3, 2},
      {"height", Request(Kind::Height, 0, 300), 4000, 3000, ColorModel::Gray, kFile, false, 1, 400, 300},
      {"both, aspect not kept", Request(Kind::Both, 10, 500), 4000, 3000, ColorModel::RGB, kFile, false, 1, 10, 500},
      // A cell aspect keeps the text's shape: rows = N planes H / (W R).
      {"width with cell aspect, RGB", Request(Kind::Width, 100, 0, 2.0), 400, 300, ColorModel::RGB, kFile, false, 1,
       100, 113},
      {"width with cell aspect, gray", Request(Kind::Width, 100, 0, 2.0), 400, 300, ColorModel::RGB, kGray, false, 1,
       100, 38},
      {"height with cell aspect", Request(Kind::Height, 0, 38, 2.0), 400, 300, ColorModel::Gray, kFile, false, 1, 101,
       38},
      // Fit: the terminal's columns over the planes, cell aspect 2.
      {"fit, gray", Request(Kind::Fit, 0, 0, std::nullopt, 120), 4000, 3000, ColorModel::RGB, kGray, false, 1, 120, 45},
      {"fit, RGB takes a third", Request(Kind::Fit, 0, 0, std::nullopt, 120), 4000, 3000, ColorModel::RGB, kRgb, false,
       1, 40, 45},
      {"fit, RGB with a kept alpha takes a quarter", Request(Kind::Fit, 0, 0, std::nullopt, 120), 4000, 3000,
       ColorModel::RGB, kFile, true, 1, 30, 45},
      {"fit, a kept alpha the file lacks is not counted", Request(Kind::Fit, 0, 0, std::nullopt, 120), 4000, 3000,
       ColorModel::Gray, kFile, true, 1, 120, 45},
      {"fit without a terminal: 80 columns", Request(Kind::Fit, 0, 0), 4000, 3000, ColorModel::Gray, kFile, false, 1,
       80, 30},
      {"fit, cell aspect 1", Request(Kind::Fit, 0, 0, 1.0, 80), 4000, 3000, ColorModel::Gray, kFile, false, 1, 80, 60},
      {"fit, fewer columns than planes: one pixel", Request(Kind::Fit, 0, 0, std::nullopt, 2), 40, 30, ColorModel::RGB,
       kRgb, false, 1, 1, 1},
      // An indexed image resized is RGB: three characters a pixel.
      {"fit, indexed counts as RGB", Request(Kind::Fit, 0, 0, std::nullopt, 120), 400, 300, ColorModel::Indexed, kFile,
       false, 1, 40, 45},
      // A box of lines too: rows past them are cut to them, the width kept in shape.
      {"fit a box, the columns decide", Request(Kind::Fit, 0, 0, std::nullopt, 120, 60), 4000, 3000, ColorModel::RGB,
       kGray, false, 1, 120, 45},
      {"fit a box, the lines decide", Request(Kind::Fit, 0, 0, std::nullopt, 120, 39), 4000, 3000, ColorModel::RGB,
       kGray, false, 1, 104, 39},
      {"fit a box, a portrait", Request(Kind::Fit, 0, 0, std::nullopt, 80, 23), 3000, 4000, ColorModel::RGB, kGray,
       false, 1, 35, 23},
      // RGB: the columns count characters, three a pixel: 39 rows, 35 pixels, 105 characters.
      {"fit a box, RGB", Request(Kind::Fit, 0, 0, std::nullopt, 120, 39), 4000, 3000, ColorModel::RGB, kRgb, false, 1,
       35, 39},
      {"fit a box of one line", Request(Kind::Fit, 0, 0, std::nullopt, 120, 1), 4000, 3000, ColorModel::Gray, kFile,
       false, 1, 3, 1},
      {"fit a box, a strip stays within the columns", Request(Kind::Fit, 0, 0, std::nullopt, 120, 40), 32767, 10,
       ColorModel::Gray, kFile, false, 1, 120, 1},
      // Sizes upright: stored 4000 x 3000 turned (orientation 6) is a portrait.
      {"fit a box, turned", Request(Kind::Fit, 0, 0, std::nullopt, 80, 23), 4000, 3000, ColorModel::Gray, kFile, false,
       6, 23, 35},
      {"one-pixel result", Request(Kind::Width, 1, 0), 4000, 30, ColorModel::Gray, kFile, false, 1, 1, 1},
      {"a strip stays at least one row", Request(Kind::Width, 10, 0), 32767, 1, ColorModel::Gray, kFile, false, 1, 10,
       1},
      {"enlargement", Request(Kind::Width, 1000, 0), 10, 5, ColorModel::Gray, kFile, false, 1, 1000, 500},
      {"refused: the height over 32767", Request(Kind::Width, 32767, 0), 100, 200, ColorModel::Gray, kFile, false, 1, 0,
       0},
      {"refused: the width over 32767", Request(Kind::Height, 0, 20000), 100, 50, ColorModel::Gray, kFile, false, 1, 0,
       0},
      // Sizes are the upright image's: a 4000 x 3000 stored image of
      // orientation 6 is 3000 x 4000 upright, resized as 400 x 300 stored.
      {"orientation 6 swaps the sides", Request(Kind::Width, 300, 0), 4000, 3000, ColorModel::Gray, kFile, false, 6,
       400, 300},
      {"orientation 6, fit", Request(Kind::Fit, 0, 0, std::nullopt, 80), 4000, 3000, ColorModel::Gray, kFile, false, 6,
       53, 80},
      {"orientation 3 keeps them", Request(Kind::Width, 300, 0), 4000, 3000, ColorModel::Gray, kFile, false, 3, 300,
       225},
  };
  for (const SizeCase& c : cases) {
    ImageLayout layout;
    layout.columns = c.columns;
    layout.rows = c.rows;
    layout.model = c.model;
    layout.colorPlanes = c.model == ColorModel::RGB ? 3 : 1;
    layout.hasAlpha = c.keepAlpha && c.model == ColorModel::RGB;
    layout.orientation = c.orientation;
    std::string error;
    const std::optional<PixelSize> size = StoredSizeFor(c.request, layout, c.mode, c.keepAlpha, true, error);
    if (c.wantColumns == 0) {
      EXPECT_FALSE(size) << c.name;
      EXPECT_NE(error.find("over the 32767"), std::string::npos) << c.name << ": " << error;
      continue;
    }
    ASSERT_TRUE(size) << c.name << ": " << error;
    EXPECT_EQ(size->columns, c.wantColumns) << c.name;
    EXPECT_EQ(size->rows, c.wantRows) << c.name;
  }
}

TEST(ImageSize, OptionValuesAreCheckedWhenParsed) {
  EXPECT_EQ(glyphmill::cli::ParseSide("1"), 1);
  EXPECT_EQ(glyphmill::cli::ParseSide("32767"), 32767);
  for (const char* bad : {"0", "-3", "32768", "12px", "", "1e3"}) EXPECT_FALSE(glyphmill::cli::ParseSide(bad)) << bad;
  const std::optional<PixelSize> size = glyphmill::cli::ParseSize("120x40");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->columns, 120);
  EXPECT_EQ(size->rows, 40);
  for (const char* bad : {"120", "x40", "120x", "0x4", "4x40000", "12 x 4"})
    EXPECT_FALSE(glyphmill::cli::ParseSize(bad)) << bad;
  // --fit=BOX: the columns alone have no limit to the rows.
  const std::optional<PixelSize> columns = glyphmill::cli::ParseFitBox("120");
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->columns, 120);
  EXPECT_EQ(columns->rows, 0);
  const std::optional<PixelSize> box = glyphmill::cli::ParseFitBox("60X20");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->columns, 60);
  EXPECT_EQ(box->rows, 20);
  for (const char* bad : {"", "0", "x20", "60x", "60x0", "true", "40000", "60x20x3"})
    EXPECT_FALSE(glyphmill::cli::ParseFitBox(bad)) << bad;
  EXPECT_EQ(glyphmill::cli::ParseCellAspect("2.2"), 2.2);
  for (const char* bad : {"0", "-1", "two", "", "1000", "nan"})
    EXPECT_FALSE(glyphmill::cli::ParseCellAspect(bad)) << bad;
}

// ---- The resampler -------------------------------------------------------------

std::unique_ptr<ImageReader> Open(const std::string& path) {
  std::string error;
  auto reader = OpenImageFile(path, error);
  EXPECT_TRUE(reader) << path << ": " << error;
  return reader;
}

// Every row of `reader`, planes interleaved.
Pixels ReadAll(ImageReader& reader) {
  Pixels p{reader.Columns(), reader.Rows(), reader.Planes(), {}};
  std::vector<uint8_t> row(size_t(p.columns) * size_t(p.planes));
  for (int32_t y = 0; y < p.rows; ++y) {
    EXPECT_TRUE(reader.ReadRow(y, row.data())) << "row " << y << ": " << reader.Error();
    p.samples.insert(p.samples.end(), row.begin(), row.end());
  }
  return p;
}

Pixels Resized(const std::string& path, int32_t columns, int32_t rows) {
  std::string error;
  std::unique_ptr<ImageReader> reader = ResizedImage(Open(path), columns, rows, error);
  EXPECT_TRUE(reader) << error;
  if (!reader) return {};
  EXPECT_EQ(reader->Columns(), columns);
  EXPECT_EQ(reader->Rows(), rows);
  return ReadAll(*reader);
}

// A test chart with fine detail: a checkerboard of 2-pixel squares, rings
// whose frequency grows outwards (up to the limit of the pixels), and a ramp.
Pixels Chart(int columns, int rows) {
  Pixels p{columns, rows, 1, {}};
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      double v = 127.5 + 127.5 * std::cos((x * x + y * y) * 0.004);
      if (x < columns / 8) v = ((x / 2 + y / 2) % 2) ? 255 : 0;
      if (y > rows * 7 / 8) v = x * 255.0 / columns;
      p.samples.push_back(uint16_t(std::lround(v)));
    }
  return p;
}

bool WritePgm(const std::string& path, const Pixels& p) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::fprintf(file, "P5\n%d %d\n255\n", p.columns, p.rows);
  for (uint16_t v : p.samples) std::fputc(int(v), file);
  return std::fclose(file) == 0;
}

// ImageMagick's -resize with the same filter (Lanczos, three lobes), the
// aspect not kept; empty when ImageMagick is missing.
std::optional<Pixels> ImageMagickResize(const TempFolder& dir, const Pixels& chart, int columns, int rows) {
  const std::string in = dir / "chart.pgm", out = dir / "reference.pgm";
  if (!WritePgm(in, chart)) return std::nullopt;
  const std::string command = "convert '" + in + "' -filter Lanczos -resize " + std::to_string(columns) + "x" +
                              std::to_string(rows) + "! '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::string error;
  std::unique_ptr<ImageReader> reader = OpenImageFile(out, error);
  if (!reader) return std::nullopt;
  return ReadAll(*reader);
}

// Shrinking, the use Image Size has here: within 1.5 levels (of 255) root
// mean square of ImageMagick's Lanczos, and no sample more than 12 levels
// off (the differences are the two libraries' rounding of the filter's
// weights, largest at the checkerboard's edges).
TEST(Resampler, ShrinksAChartAsImageMagickDoesWithTheSameFilter) {
  TempFolder dir;
  const Pixels chart = Chart(300, 200);
  ASSERT_TRUE(WritePng(dir / "chart.png", chart, PngKind::Gray));
  for (const PixelSize size : {PixelSize{120, 80}, PixelSize{97, 61}, PixelSize{37, 29}, PixelSize{150, 200}}) {
    const std::optional<Pixels> reference = ImageMagickResize(dir, chart, size.columns, size.rows);
    if (!reference) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const Pixels resized = Resized(dir / "chart.png", size.columns, size.rows);
    ASSERT_EQ(resized.samples.size(), reference->samples.size());
    double squares = 0;
    int worst = 0;
    for (size_t i = 0; i < resized.samples.size(); ++i) {
      const int difference = std::abs(int(resized.samples[i]) - int(reference->samples[i]));
      squares += double(difference) * difference;
      worst = std::max(worst, difference);
    }
    const double rms = std::sqrt(squares / double(resized.samples.size()));
    EXPECT_LE(rms, 1.5) << size.columns << " x " << size.rows;
    EXPECT_LE(worst, 12) << size.columns << " x " << size.rows;
  }
}

// A flat image stays flat at any size, enlarged, shrunk in several steps
// (more than 16 times smaller), or to one pixel: every destination row came
// from the window at its place.
TEST(Resampler, AFlatImageStaysFlatAtEverySize) {
  TempFolder dir;
  Pixels flat{600, 40, 3, std::vector<uint16_t>(600 * 40 * 3)};
  for (size_t i = 0; i < flat.samples.size(); ++i) flat.samples[i] = uint16_t(i % 3 == 0 ? 77 : i % 3 == 1 ? 200 : 3);
  ASSERT_TRUE(WritePng(dir / "flat.png", flat, PngKind::Rgb));
  for (const PixelSize size : {PixelSize{1, 1}, PixelSize{3, 2}, PixelSize{599, 41}, PixelSize{601, 39},
                               PixelSize{2, 40}, PixelSize{37, 700}, PixelSize{1000, 3}}) {
    const Pixels resized = Resized(dir / "flat.png", size.columns, size.rows);
    ASSERT_EQ(resized.samples.size(), size_t(size.columns) * size_t(size.rows) * 3);
    for (size_t i = 0; i < resized.samples.size(); ++i) {
      const int want = i % 3 == 0 ? 77 : i % 3 == 1 ? 200 : 3;
      ASSERT_LE(std::abs(int(resized.samples[i]) - want), 1) << size.columns << " x " << size.rows << ", sample " << i;
    }
  }
}

// Far enlargements, which libswscale refuses in one step (above about 5000
// times), are made in steps, as far reductions are; a flat source stays flat.
TEST(Resampler, EnlargesFarInSteps) {
  TempFolder dir;
  Pixels dot{1, 1, 1, {140}};
  ASSERT_TRUE(WritePng(dir / "dot.png", dot, PngKind::Gray));
  Pixels pair{2, 3, 1, {90, 90, 90, 90, 90, 90}};
  ASSERT_TRUE(WritePng(dir / "pair.png", pair, PngKind::Gray));
  struct Case {
    const char* file;
    int value;
    PixelSize size;
  };
  for (const Case& c : {Case{"dot.png", 140, {1, 8000}}, Case{"dot.png", 140, {8000, 1}},
                        Case{"dot.png", 140, {32767, 3}}, Case{"pair.png", 90, {6000, 7000}}}) {
    const Pixels resized = Resized(dir / c.file, c.size.columns, c.size.rows);
    ASSERT_EQ(resized.samples.size(), size_t(c.size.columns) * size_t(c.size.rows)) << c.size.columns;
    for (size_t i = 0; i < resized.samples.size(); ++i)
      ASSERT_LE(std::abs(int(resized.samples[i]) - c.value), 1)
          << c.size.columns << " x " << c.size.rows << " at " << i;
  }
}

TEST(Resampler, IndicesAreResampledAsTheirColours) {
  TempFolder dir;
  // Left half index 0 (red), right half index 1 (blue).
  Pixels indices{40, 10, 1, {}};
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) indices.samples.push_back(x < 20 ? 0 : 1);
  ASSERT_TRUE(WritePng(dir / "indexed.png", indices, PngKind::Palette, 8, {255, 0, 0, 0, 0, 255}));
  std::string error;
  std::unique_ptr<ImageReader> reader = ResizedImage(Open(dir / "indexed.png"), 8, 2, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->Layout().model, ColorModel::RGB);
  EXPECT_EQ(reader->Planes(), 3);
  const Pixels rgb = ReadAll(*reader);
  EXPECT_EQ(rgb.At(0, 0, 0), 255);
  EXPECT_EQ(rgb.At(0, 0, 2), 0);
  EXPECT_EQ(rgb.At(7, 1, 0), 0);
  EXPECT_EQ(rgb.At(7, 1, 2), 255);
}

// Colours are weighted by their alpha: what hides under transparent pixels
// does not bleed into the opaque ones beside them.
TEST(Resampler, ColoursUnderTransparencyDoNotBleed) {
  TempFolder dir;
  Pixels rgba{40, 8, 4, {}};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool opaque = x < 20;
      for (uint16_t v :
           {uint16_t(opaque ? 255 : 0), uint16_t(opaque ? 0 : 255), uint16_t(0), uint16_t(opaque ? 255 : 0)})
        rgba.samples.push_back(v);
    }
  ASSERT_TRUE(WritePng(dir / "rgba.png", rgba, PngKind::Rgba));
  const Pixels resized = Resized(dir / "rgba.png", 10, 2);
  for (int x = 0; x < 10; ++x) {
    if (resized.At(x, 0, 3) == 0) continue;
    EXPECT_LE(resized.At(x, 0, 1), 2) << "green under the transparent half shows in column " << x;
    EXPECT_GE(resized.At(x, 0, 0), 250) << "column " << x;
  }
  EXPECT_EQ(resized.At(0, 0, 3), 255);
  EXPECT_EQ(resized.At(9, 0, 3), 0);
}

// libjpeg-turbo's DCT scaling picks the smallest M/8 that is still at least
// the size asked for in both directions (801 x 601: M/8 rounds up).
// A file wider than a document is first shrunk by whole boxes: colours under
// transparency still do not bleed, indices are averaged as their colours.
TEST(Resampler, AFileWiderThanADocumentKeepsItsColours) {
  TempFolder dir;
  const int columns = 40000;
  Pixels rgba{columns, 2, 4, {}}, indices{columns, 2, 1, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < columns; ++x) {
      const bool opaque = x % 2 == 0;  // opaque blue between transparent green
      for (uint16_t v :
           {uint16_t(0), uint16_t(opaque ? 0 : 255), uint16_t(opaque ? 200 : 0), uint16_t(opaque ? 255 : 0)})
        rgba.samples.push_back(v);
      indices.samples.push_back(uint16_t(x % 2));
    }
  ASSERT_TRUE(WritePng(dir / "rgba.png", rgba, PngKind::Rgba));
  ASSERT_TRUE(WritePng(dir / "indexed.png", indices, PngKind::Palette, 8, {255, 0, 0, 0, 0, 255}));
  const Pixels colours = Resized(dir / "rgba.png", 100, 1);
  const Pixels mixed = Resized(dir / "indexed.png", 100, 1);
  ASSERT_EQ(mixed.planes, 3);
  for (int x = 0; x < 100; ++x) {
    EXPECT_LE(colours.At(x, 0, 1), 2) << "green under transparency shows in column " << x;
    EXPECT_NEAR(colours.At(x, 0, 2), 200, 2) << x;
    EXPECT_NEAR(colours.At(x, 0, 3), 128, 2) << x;
    EXPECT_NEAR(mixed.At(x, 0, 0), 128, 2) << x;
    EXPECT_NEAR(mixed.At(x, 0, 2), 128, 2) << x;
  }
}

TEST(Resampler, JpegDecodesAtTheSmallestScaleStillLargeEnough) {
  TempFolder dir;
  ASSERT_TRUE(WriteJpeg(dir / "photo.jpg", Pattern(801, 601, 3)));
  struct Case {
    int32_t minColumns, minRows, columns, rows;
  } cases[] = {{1, 1, 101, 76},     {101, 76, 101, 76},   {102, 76, 201, 151},  {101, 77, 201, 151},
               {300, 10, 301, 226}, {700, 526, 701, 526}, {701, 527, 801, 601}, {800, 600, 801, 601}};
  for (const Case& c : cases) {
    std::unique_ptr<ImageReader> reader = Open(dir / "photo.jpg");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->DecodeReduced(c.minColumns, c.minRows), c.columns != 801) << c.minColumns << "x" << c.minRows;
    EXPECT_EQ(reader->Columns(), c.columns) << c.minColumns << "x" << c.minRows;
    EXPECT_EQ(reader->Rows(), c.rows) << c.minColumns << "x" << c.minRows;
    const Pixels decoded = ReadAll(*reader);
    EXPECT_EQ(decoded.samples.size(), size_t(c.columns) * size_t(c.rows) * 3);
  }
  // Resizing to exactly an eighth takes the decoder's rows as they are.
  std::unique_ptr<ImageReader> decoded = Open(dir / "photo.jpg");
  ASSERT_TRUE(decoded->DecodeReduced(101, 76));
  const Pixels eighth = Resized(dir / "photo.jpg", 101, 76);
  EXPECT_EQ(eighth.samples, ReadAll(*decoded).samples);
}

// A still WebP is decoded at 1/2, 1/4 or 1/8 by libwebp's rescaler, the
// smallest still at least the size asked for, and resized from there to
// much what the full-size image gives.
TEST(Resampler, WebpDecodesAtTheSmallestScaleStillLargeEnough) {
  const std::string webp = std::string(GLYPHMILL_TEST_IMAGES) + "/gradient-lossless.webp";  // 64 x 48
  std::string error;
  if (!OpenImageFile(webp, error)) GTEST_SKIP() << "this build reads no WebP: " << error;
  struct Case {
    int32_t minColumns, minRows, columns, rows;
  } cases[] = {{1, 1, 8, 6}, {8, 6, 8, 6}, {9, 6, 16, 12}, {16, 12, 16, 12}, {17, 1, 32, 24}, {33, 1, 64, 48}};
  for (const Case& c : cases) {
    std::unique_ptr<ImageReader> reader = Open(webp);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->DecodeReduced(c.minColumns, c.minRows), c.columns != 64) << c.minColumns << "x" << c.minRows;
    EXPECT_EQ(reader->Columns(), c.columns) << c.minColumns << "x" << c.minRows;
    EXPECT_EQ(reader->Rows(), c.rows) << c.minColumns << "x" << c.minRows;
    EXPECT_EQ(ReadAll(*reader).samples.size(), size_t(c.columns) * size_t(c.rows) * 3);
  }
  // The same gradient as PNG, read at full size and resized.
  TempFolder dir;
  Pixels gradient{64, 48, 3, {}};
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x)
      for (int v : {x * 4, y * 5, (x + y) * 2}) gradient.samples.push_back(uint8_t(v));
  ASSERT_TRUE(WritePng(dir / "gradient.png", gradient, PngKind::Rgb));
  const Pixels fromWebp = Resized(webp, 12, 9), fromPng = Resized(dir / "gradient.png", 12, 9);
  ASSERT_EQ(fromWebp.samples.size(), fromPng.samples.size());
  for (size_t i = 0; i < fromPng.samples.size(); ++i)
    EXPECT_NEAR(fromWebp.samples[i], fromPng.samples[i], 3) << "sample " << i;
  // An animation is decoded at its own size.
  std::unique_ptr<ImageReader> animated = Open(std::string(GLYPHMILL_TEST_IMAGES) + "/animated.webp");
  ASSERT_TRUE(animated);
  EXPECT_FALSE(animated->DecodeReduced(1, 1));
}

}  // namespace
