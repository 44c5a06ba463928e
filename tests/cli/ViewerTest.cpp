// glyphmill as a picture viewer, through the real program in pipes: --fit
// into a box of characters, the picture on standard output without -o,
// --color's escapes around the module's text, and --invert's transparency.
// The terminal's own size and --color=auto are tried on a pseudo terminal
// (terminal_test.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

class Viewer : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunGlyphmill(args, dir.Path()); }
  // The program with `environment` (NAME=value) in a session of its own, so
  // that no terminal tells its size.
  RunResult RunWith(const std::vector<std::string>& environment, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"-w",       "env", "-u",      "COLORTERM", "-u",
                                        "NO_COLOR", "-u",  "COLUMNS", "-u",        "LINES"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(GLYPHMILL_PROGRAM);
    command.insert(command.end(), args.begin(), args.end());
    return test_support::RunProgram("/usr/bin/setsid", command, dir.Path());
  }

  TempFolder dir;
};

struct Shape {
  size_t columns = 0, rows = 0;
  bool operator==(const Shape& other) const { return columns == other.columns && rows == other.rows; }
};

// The lines' width (all alike, else 0) and their count.
Shape ShapeOf(const std::string& text) {
  Shape shape;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return {0, 0};
    const size_t width = end - start;
    if (first) shape.columns = width;
    if (width != shape.columns) shape.columns = 0;
    first = false;
    ++shape.rows;
    start = end + 1;
  }
  return shape;
}

std::string Stripped(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// A photo-like picture: every pixel its own colour.
Pixels Colourful(int columns, int rows) {
  Pixels p{columns, rows, 3, {}};
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      for (int c = 0; c < 3; ++c) p.samples.push_back(uint16_t((x * (3 + c) * 255 / columns + y * (7 - c)) % 256));
  return p;
}

TEST_F(Viewer, FitFillsTheBoxItIsGivenKeepingTheShape) {
  ASSERT_TRUE(WritePng(dir / "land.png", Colourful(200, 100), PngKind::Rgb));
  ASSERT_TRUE(WriteJpeg(dir / "port.jpg", Colourful(100, 200)));
  const struct {
    std::string image, box;
    Shape want;
  } cases[] = {
      // 60 wide: 60 x 100 / (200 x 2) = 15 rows.
      {"land.png", "--fit=60x20", {60, 15}},
      // 60 wide would be 60 rows: 20 rows, 20 x 2 x 100 / 200 = 20 wide.
      {"port.jpg", "--fit=60x20", {20, 20}},
      {"port.jpg", "--fit=60X20", {20, 20}},
      // The columns alone: no limit to the rows.
      {"port.jpg", "--fit=60", {60, 60}},
      {"land.png", "--fit=1x1", {1, 1}},
  };
  for (const auto& c : cases) {
    const RunResult r = Run({c.image, c.box});
    ASSERT_EQ(r.status, 0) << c.box << ": " << r.err;
    EXPECT_EQ(ShapeOf(r.out), c.want) << c.image << " " << c.box << ":\n" << r.out;
  }
  // On standard output: no text file beside the images.
  EXPECT_FALSE(fs::exists(dir / "land.txt"));
  EXPECT_FALSE(fs::exists(dir / "port.txt"));
  for (const char* box : {"--fit=0x5", "--fit=5x", "--fit=ax5", "--fit=40000", "--fit=-3"}) {
    const RunResult r = Run({"land.png", box});
    EXPECT_EQ(r.status, 2) << box;
    EXPECT_NE(r.err.find("give the box in characters as COLSxROWS"), std::string::npos) << r.err;
  }
}

TEST_F(Viewer, FitWithoutOutputShowsThePicturesOneAfterAnother) {
  ASSERT_TRUE(WritePng(dir / "a.png", Colourful(200, 100), PngKind::Rgb));
  ASSERT_TRUE(WriteJpeg(dir / "b.jpg", Colourful(100, 200)));
  const RunResult a = Run({"a.png", "--fit=40x10", "-o", "-"});
  const RunResult b = Run({"b.jpg", "--fit=40x10", "-o", "-"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const RunResult both = Run({"-q", "a.png", "b.jpg", "--fit=40x10"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, a.out + b.out);
  EXPECT_TRUE(Snapshot(dir.Path()).size() == 2) << "only the two images";

  // A bare --fit takes no value: the image after it is read, in the
  // terminal's box (none here: COLUMNS and LINES, or 80 x 24).
  RunResult r = RunWith({"COLUMNS=50", "LINES=11"}, {"--fit", "a.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ShapeOf(r.out), (Shape{40, 10})) << "50 x 11 less the prompt's line";
  r = RunWith({}, {"--fit", "b.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ShapeOf(r.out), (Shape{23, 23})) << "80 x 24 less one";

  // -o still writes files; the dialog or an action chooses the file.
  r = Run({"a.png", "--fit=40x10", "-o", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "a.txt"), a.out);
  EXPECT_EQ(r.out, "");
  // --record with the picture on standard output is refused, as with -o -.
  r = Run({"a.png", "--fit", "--record", "act.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give -o FILE.txt (or -o DIR/) with --record"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "act.json"));
}

TEST_F(Viewer, ColourWithTheEscapesStrippedIsTheTextWithout) {
  ASSERT_TRUE(WritePng(dir / "photo.png", Colourful(300, 200), PngKind::Rgb));
  // A colour JPEG's gray document is its luma; the colours are read apart.
  ASSERT_TRUE(WriteJpeg(dir / "photo.jpg", Colourful(300, 200)));
  for (const char* image : {"photo.png", "photo.jpg"}) {
    const RunResult plain = Run({image, "--fit=80x30", "-o", "-"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const char* depth : {"COLORTERM=truecolor", "COLORTERM=24bit", "COLORTERM=", "NO_COLOR=1"}) {
      const RunResult coloured = RunWith({depth}, {image, "--fit=80x30", "--color=always"});
      ASSERT_EQ(coloured.status, 0) << coloured.err;
      EXPECT_EQ(Stripped(coloured.out), plain.out) << image << " " << depth;
      const bool full = std::string(depth).find("COLORTERM=") == 0 && std::string(depth).size() > 10;
      EXPECT_EQ(coloured.out.find("\x1b[38;2;") != std::string::npos, full) << depth;
      EXPECT_EQ(coloured.out.find("\x1b[38;5;") != std::string::npos, !full) << depth;
    }
  }
  // In a pipe, auto is never; never is the module's text.
  const RunResult plain = Run({"photo.png", "--fit=80x30"});
  for (const char* when : {"--color", "--color=auto", "--color=never", "--color=NEVER"}) {
    const RunResult r = RunWith({"COLORTERM=truecolor"}, {"photo.png", "--fit=80x30", when});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out) << when;
  }
}

// Red on the left, blue on the right, at its own size: one escape where the
// colour changes and a reset before each line feed; a space sets no colour.
TEST_F(Viewer, ColourEscapesChangeOnlyWhereTheColourDoes) {
  Pixels halves{6, 2, 4, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool clear = y == 1 && x == 0;  // transparent: flattened onto white, a space
      const std::vector<uint16_t> pixel =
          x < 3 ? std::vector<uint16_t>{255, 0, 0, uint16_t(clear ? 0 : 255)} : std::vector<uint16_t>{0, 0, 255, 255};
      halves.samples.insert(halves.samples.end(), pixel.begin(), pixel.end());
    }
  ASSERT_TRUE(WritePng(dir / "halves.png", halves, PngKind::Rgba));
  // Gray: red 76, blue 29 (299 R + 587 G + 114 B) / 1000.
  const std::string red(3, RampCharacter(76)), blue(3, RampCharacter(29));
  const std::string redTail(2, RampCharacter(76));
  RunResult r = RunWith({}, {"halves.png", "-o", "-", "--color=always"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38;5;196m" + red + "\x1b[38;5;21m" + blue + "\x1b[0m\n" + " \x1b[38;5;196m" + redTail +
                       "\x1b[38;5;21m" + blue + "\x1b[0m\n");
  r = RunWith({"COLORTERM=truecolor"}, {"halves.png", "-o", "-", "--color=always"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[38;2;255;0;0m" + red + "\x1b[38;2;0;0;255m" + blue + "\x1b[0m\n" + " \x1b[38;2;255;0;0m" +
                       redTail + "\x1b[38;2;0;0;255m" + blue + "\x1b[0m\n");
}

TEST_F(Viewer, ColourThatCannotBeShownIsAUsageError) {
  ASSERT_TRUE(WritePng(dir / "photo.png", Colourful(30, 20), PngKind::Rgb));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--color=always", "-o", "x.txt"}, "--color=always colours standard output"},
      {{"--fit", "--color=always", "-o", "x.txt"}, "give -o - or leave -o out"},
      {{"--color=always"}, "--color=always colours standard output"},
      {{"--fit", "--color", "-m", "rgb"}, "--mode rgb makes the document RGB Color"},
      {{"--fit", "--color=always", "-m", "cmyk"}, "--mode cmyk makes the document CMYK Color"},
      {{"--fit", "--color", "-a"}, "-a adds an alpha plane"},
      {{"--fit", "--color=sometimes"}, "--color=sometimes: give auto, always or never"},
  };
  const auto before = Snapshot(dir.Path());
  for (const auto& c : cases) {
    std::vector<std::string> args = {"photo.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(Snapshot(dir.Path()), before) << c.message;
  }
  // Gray is what colour needs: --mode grayscale goes, and so does auto with a file (no colour there).
  EXPECT_EQ(Run({"photo.png", "--fit", "--color", "-m", "gray"}).status, 0);
  EXPECT_EQ(Run({"photo.png", "--fit", "--color", "-o", "x.txt"}).status, 0);
  EXPECT_EQ(ReadFile(dir / "x.txt").find('\x1b'), std::string::npos);
  // Files in a parallel batch: Grayscale documents, as one after another.
  ASSERT_TRUE(WritePng(dir / "other.png", Colourful(20, 30), PngKind::Rgb));
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "many");
  ASSERT_EQ(Run({"-q", "photo.png", "other.png", "--color", "-o", "one/"}).status, 0);
  ASSERT_EQ(Run({"-q", "-j", "2", "photo.png", "other.png", "--color", "-o", "many/"}).status, 0);
  for (const char* text : {"photo.txt", "other.txt"}) {
    EXPECT_EQ(ShapeOf(ReadFile(dir / (std::string("one/") + text))).columns,
              std::string(text) == "photo.txt" ? 30u : 20u)
        << text;
    EXPECT_EQ(ReadFile(dir / (std::string("many/") + text)), ReadFile(dir / (std::string("one/") + text))) << text;
  }
}

// Transparent on the left, opaque mid gray on the right.
TEST_F(Viewer, InvertShowsTransparencyBlankUnlessABackgroundIsGiven) {
  Pixels picture{4, 2, 2, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) picture.samples.insert(picture.samples.end(), {100, uint16_t(x < 2 ? 0 : 255)});
  ASSERT_TRUE(WritePng(dir / "alpha.png", picture, PngKind::GrayAlpha));
  const std::string gray(2, RampCharacter(155));
  const std::string blank = "  " + gray + "\n", dense = "@@" + gray + "\n";
  RunResult r = Run({"alpha.png", "--invert", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, blank + blank);
  // In a file as on the terminal.
  r = Run({"alpha.png", "--invert"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "alpha.txt"), blank + blank);
  r = Run({"alpha.png", "--invert", "--background", "white", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dense + dense);
  // Without --invert, white as before.
  r = Run({"alpha.png", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  " + std::string(2, RampCharacter(100)) + "\n" + "  " + std::string(2, RampCharacter(100)) + "\n");
}

}  // namespace
