// The document's rows as the host reads them from a real JPEG file: a gray
// document of a colour JPEG holds the file's luma whether the rows are
// decoded ahead or on the host's thread, and in any order (the reader starts
// over for an earlier row).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DocumentImage.h"
#include "images/ImageFile.h"
#include "TestImages.h"
#include "host/PIExport.h"

namespace {

using namespace cli_test;
using glyphmill::cli::ColorModel;
using glyphmill::cli::DocumentImage;
using glyphmill::cli::ImageReader;
using glyphmill::cli::OpenImageFile;

// A failed open is only recorded here, with EXPECT, and the null reader is still returned. A
// caller that goes on to call the reader needs its own check, as the loop over the cases has.
std::unique_ptr<ImageReader> Open(const std::string& path) {
  std::string error;
  auto reader = OpenImageFile(path, error);
  EXPECT_TRUE(reader) << path << ": " << error;
  return reader;
}

// Samples lie row after row with a pixel's planes side by side, so a row starts at row * columns *
// planes: row 2 of a gray image 37 wide starts at sample 74. Narrowing to a byte loses nothing for
// 8-bit samples.
std::vector<uint8_t> Row(const Pixels& p, int row) {
  const size_t n = size_t(p.columns * p.planes);
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(p.samples[size_t(row) * n + i]);
  return bytes;
}

class JpegDocument : public ::testing::TestWithParam<bool> {
 protected:
  test_support::ScratchFolder dir;
};

TEST_P(JpegDocument, GrayDocumentHoldsTheLumaInAnyRowOrder) {
  const std::string path = dir / "photo.jpg";
  ASSERT_TRUE(WriteJpeg(path, Pattern(37, 29, 3)));
  const Pixels luma = DecodeJpeg(path, true);
  // The parameter chooses between decoding ahead and decoding on the calling thread; both
  // instances must pass the same comparisons.
  DocumentImage image(Open(path), plugInModeGrayScale, false, GetParam());
  ASSERT_EQ(image.Planes(), 1);
  ASSERT_EQ(image.FileLayout().model, ColorModel::Gray);
  std::vector<uint8_t> row(37);
  for (int r = 0; r < 29; ++r) {
    ASSERT_TRUE(image.ReadRow(r, row.data())) << image.Error();
    ASSERT_EQ(row, Row(luma, r)) << "row " << r;
  }
  // The loop above ended on row 28, so 20 and then 3 go backwards, 28 skips forward over rows, and
  // 0 returns to the start.
  for (int r : {20, 3, 28, 0}) {
    ASSERT_TRUE(image.ReadRow(r, row.data())) << image.Error();
    EXPECT_EQ(row, Row(luma, r)) << "row " << r << " read again";
  }
}

INSTANTIATE_TEST_SUITE_P(DecodeAhead, JpegDocument, ::testing::Bool(),
                         [](const auto& testCase) { return testCase.param ? "AheadOnItsThread" : "OnTheHostsThread"; });

TEST(JpegReadAsGray, OnlyBeforeTheFirstRowAndOnlyWhereTheFileHasALuma) {
  test_support::ScratchFolder dir;
  struct Case {
    const char* name;
    int planes;
    bool readFirst;
    bool gray;
    ColorModel model;
  };
  for (const Case& c :
       {Case{"colour", 3, false, true, ColorModel::Gray}, Case{"gray", 1, false, true, ColorModel::Gray},
        Case{"cmyk", 4, false, false, ColorModel::CMYK}, Case{"colour after a row", 3, true, false, ColorModel::RGB}}) {
    const std::string path = dir / (std::string(c.name) + ".jpg");
    ASSERT_TRUE(WriteJpeg(path, Pattern(8, 4, c.planes), true)) << c.name;
    auto reader = Open(path);
    ASSERT_TRUE(reader);
    // Sized for the planes before the switch to gray; the planes can change with it, hence the
    // second sizing below.
    std::vector<uint8_t> row(size_t(8 * reader->Planes()));
    if (c.readFirst) {
      ASSERT_TRUE(reader->ReadRow(0, row.data()));
    }
    EXPECT_EQ(reader->ReadAsGray(), c.gray) << c.name;
    EXPECT_EQ(reader->Layout().model, c.model) << c.name;
    row.assign(size_t(8 * reader->Planes()), 0);
    // A row must still be readable whether the switch was made or refused.
    EXPECT_TRUE(reader->ReadRow(1, row.data())) << c.name << ": " << reader->Error();
  }
}

}  // namespace
