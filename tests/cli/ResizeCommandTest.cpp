// Image Size through the real program: --fit at the terminal's width (alone
// and in a parallel batch), the size options' usage errors, an image stored
// turned resized upright, an indexed image resized as RGB.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

class ResizeCommand : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunGlyphmill(args, dir.Path()); }
  // The program in a session of its own (no terminal to ask for its width)
  // with COLUMNS set.
  RunResult RunWithColumns(const std::string& columns, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"-w", "env", "COLUMNS=" + columns, GLYPHMILL_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return test_support::RunProgram("/usr/bin/setsid", command, dir.Path());
  }

  TempFolder dir;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line `columns` characters, `rows` of them.
void ExpectShape(const std::string& text, size_t columns, size_t rows, const std::string& what) {
  const std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines.size(), rows) << what;
  for (const std::string& line : lines) ASSERT_EQ(line.size(), columns) << what << ": " << line;
}

TEST_F(ResizeCommand, FitMakesLinesAsWideAsTheTerminalInGray) {
  ASSERT_TRUE(WritePng(dir / "photo.png", Pattern(200, 100, 3), PngKind::Rgb));
  // 60 pixels of one character, rows = 60 x 100 / (200 x 2).
  RunResult r = RunWithColumns("60", {"photo.png", "--fit", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(r.out, 60, 15, "grayscale");
  // RGB: 20 pixels of three characters, the same rows.
  r = RunWithColumns("60", {"photo.png", "--fit", "-m", "rgb", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(r.out, 60, 15, "rgb");
  // No width known at all: 80 columns.
  r = RunWithColumns("", {"photo.png", "--fit", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(r.out, 80, 20, "no COLUMNS");
}

TEST_F(ResizeCommand, WorkersOfABatchFitTheParentsTerminal) {
  ASSERT_TRUE(WritePng(dir / "a.png", Pattern(200, 100, 3), PngKind::Rgb));
  ASSERT_TRUE(WriteJpeg(dir / "b.jpg", Pattern(100, 200, 3)));
  fs::create_directory(dir / "texts");
  const RunResult r = RunWithColumns("40", {"-q", "-j", "2", "a.png", "b.jpg", "--fit", "-o", "texts/"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(ReadFile(dir / "texts/a.txt"), 40, 10, "a.png");
  // 40 rows would pass the 24 lines (no LINES: 24) less one: 23 rows, 23 wide.
  ExpectShape(ReadFile(dir / "texts/b.txt"), 23, 23, "b.jpg");
}

TEST_F(ResizeCommand, SizeOptionsThatCannotBeUsedAreUsageErrors) {
  ASSERT_TRUE(WritePng(dir / "photo.png", Pattern(20, 10, 1), PngKind::Gray));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--width", "5", "--height", "5"}, "--width and --height each set the size"},
      {{"--size", "5x5", "--fit"}, "--size and --fit each set the size"},
      {{"--width", "0"}, "--width 0: give the size in pixels"},
      {{"--height", "32768"}, "a whole number from 1 to 32767"},
      {{"--size", "5"}, "--size 5: give the width and the height"},
      {{"--cell-aspect", "2"}, "give it with --width, --height or --fit"},
      {{"--size", "4x4", "--cell-aspect", "2"}, "--size gives both"},
      {{"--fit", "--cell-aspect", "0"}, "--cell-aspect 0: give a character cell's height / width"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"photo.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "photo.txt")) << c.message;
  }
  // A size that is refused only for this image's shape is that image's failure.
  const RunResult r = Run({"photo.png", "--height", "20000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("photo.png: resized to 40000 x 20000 pixels, it would be over the 32767 columns"),
            std::string::npos)
      << r.err;
}

// The 32767 limit is the document's: a file wider or taller is read and
// shrunk, streamed row by row (PNG, TIFF strips, JPEG); only a document over
// the limit is refused, before anything is written. Left half black, right
// half white, so that a line shows the picture was read whole.
TEST_F(ResizeCommand, AFileOverTheDocumentsLimitIsShrunkToADocumentWithinIt) {
  const auto halves = [](int columns, int rows) {
    Pixels p{columns, rows, 1, std::vector<uint16_t>(size_t(columns) * size_t(rows))};
    for (size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = int(i % size_t(columns)) < (columns + 1) / 2 ? 0 : 255;
    return p;
  };
  ASSERT_TRUE(WritePng(dir / "pano.png", halves(40000, 1000), PngKind::Gray));
  ASSERT_TRUE(WriteJpeg(dir / "strip.jpg", halves(40000, 16)));
  ASSERT_TRUE(WriteTiff(dir / "pole.tif", halves(1, 40000), TiffKind::MinIsBlack));
  const struct {
    const char* file;
    std::vector<std::string> size;
    size_t columns, rows;
  } cases[] = {
      {"pano.png", {"--width", "120"}, 120, 3},
      {"strip.jpg", {"--width", "100"}, 100, 1},
      {"pole.tif", {"--height", "50"}, 1, 50},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {c.file, "-o", "-"};
    args.insert(args.end(), c.size.begin(), c.size.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    ExpectShape(r.out, c.columns, c.rows, c.file);
    for (const std::string& line : Lines(r.out)) {
      EXPECT_EQ(line.front(), '@') << c.file << ": " << line;
      if (c.columns > 1) {
        EXPECT_EQ(line.back(), ' ') << c.file << ": " << line;
      }
    }
  }
  // As it is, the file would make a document over the limit; so would a
  // size that keeps one side over it.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"pano.png"}, "pano.png: is 40000 x 1000 pixels; the host's interface carries at most 32767 rows and columns"},
      {{"pole.tif", "--width", "2"}, "pole.tif: resized to 2 x 80000 pixels, it would be over the 32767 rows"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "out.txt"});
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.txt")) << c.message;
  }
}

// A JPEG cut short, decoded at 1/8 for --fit or at 1/4: the message names
// the file's rows whose data is lost (one row of MCUs, 16 rows here), the
// rows the full-size run names.
TEST_F(ResizeCommand, ACutJpegNamesTheFilesRowsAtEveryScale) {
  ASSERT_TRUE(WriteJpeg(dir / "photo.jpg", Pattern(400, 600, 3)));
  const std::string bytes = ReadFile(dir / "photo.jpg");
  WriteFileBytes(dir / "cut.jpg", bytes.substr(0, bytes.size() * 7 / 10));
  const auto namedRows = [](const std::string& err) {
    const size_t at = err.find("rows ");
    int first = -1, last = -1;
    if (at == std::string::npos || std::sscanf(err.c_str() + at, "rows %d-%d cannot be decoded", &first, &last) != 2)
      ADD_FAILURE() << "no rows named: " << err;
    return std::make_pair(first, last);
  };
  const RunResult full = Run({"cut.jpg", "-o", "-"});
  ASSERT_EQ(full.status, 1) << full.err;
  const auto [fullFirst, fullLast] = namedRows(full.err);
  EXPECT_GT(fullFirst, 300);
  EXPECT_LE(fullLast - fullFirst + 1, 16) << full.err;
  for (const RunResult& reduced :
       {RunWithColumns("50", {"cut.jpg", "--fit", "-o", "-"}), Run({"cut.jpg", "--width", "100", "-o", "-"})}) {
    ASSERT_EQ(reduced.status, 1) << reduced.err;
    const auto [first, last] = namedRows(reduced.err);
    EXPECT_LE(first, fullFirst) << reduced.err;
    EXPECT_GE(last, fullLast) << reduced.err;
    EXPECT_LE(last - first + 1, 16) << reduced.err;
  }
}

// Stored 40 x 20 with its first 10 columns black, orientation 6 (to be
// turned clockwise): upright 20 x 40 with its first 10 rows black, so 10 x 20
// at --width 10, the first 5 rows black.
TEST_F(ResizeCommand, AnImageStoredTurnedIsResizedUpright) {
  Pixels stored{40, 20, 1, {}};
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) stored.samples.push_back(x < 10 ? 0 : 255);
  ASSERT_TRUE(WriteTiff(dir / "turned.tif", stored, TiffKind::MinIsBlack, 8, {}, 6));
  const RunResult r = Run({"turned.tif", "--width", "10", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(r.out, 10, 20, "upright");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], std::string(10, '@'));
  EXPECT_EQ(lines[3], std::string(10, '@'));
  EXPECT_EQ(lines[7], std::string(10, ' '));
  EXPECT_EQ(lines[19], std::string(10, ' '));
  // --no-orient: the stored order, resized as stored.
  const RunResult stay = Run({"turned.tif", "--width", "10", "--no-orient", "-o", "-"});
  ASSERT_EQ(stay.status, 0) << stay.err;
  ExpectShape(stay.out, 10, 5, "stored");
}

TEST_F(ResizeCommand, AnIndexedImageResizedBecomesRgb) {
  Pixels indices{6, 4, 1, {}};
  for (int i = 0; i < 24; ++i) indices.samples.push_back(uint16_t(i % 3));
  ASSERT_TRUE(WritePng(dir / "pal.png", indices, PngKind::Palette, 8, {250, 10, 10, 10, 200, 30, 20, 20, 240}));
  RunResult r = Run({"pal.png", "--width", "3", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(r.out, 9, 2, "RGB Color");
  r = Run({"pal.png", "--width", "3", "-m", "indexed", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectShape(r.out, 3, 2, "indexed in the colour cube");
}

TEST_F(ResizeCommand, TheImagesOwnSizeChangesNothing) {
  const Pixels pattern = Pattern(30, 12, 3);
  ASSERT_TRUE(WritePng(dir / "photo.png", pattern, PngKind::Rgb));
  const RunResult r = Run({"photo.png", "--size", "30x12", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ReferenceText(pattern));
}

}  // namespace
