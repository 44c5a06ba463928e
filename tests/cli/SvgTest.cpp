// SVG through the real program: the fixture images/dune.svg (an XML
// declaration, a comment and a doctype before its <svg>, a gradient, a
// half-transparent shape and an uncovered, transparent band) against the
// same picture as PNG rendered by librsvg's own rsvg-convert, at its own size
// and at a size asked for; standard input; the sizes a picture gives or does
// not give; damaged files refused; librsvg missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

const fs::path kImages = GLYPHMILL_TEST_IMAGES;

class Svg : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kImages / "dune.svg", dir / "dune.svg");
    const RunResult probe = Run({"-q", "dune.svg", "-o", "-"});
    if (probe.err.find("has no SVG reader") != std::string::npos) GTEST_SKIP() << probe.err;
  }
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunGlyphmill(args, dir.Path(), input);
  }
  // rsvg-convert's PNG of the fixture, with `size` options; false when
  // rsvg-convert is not installed.
  bool Convert(const std::string& png, const std::string& size = "") {
    const std::string command =
        "rsvg-convert " + size + " '" + (dir / "dune.svg") + "' -o '" + (dir / png) + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  TempFolder dir;
};

// Flattened onto white (or the background asked for) as the PNG's alpha is,
// in each mode: the texts are equal byte for byte. Resized, the picture is
// rendered at the size asked, as rsvg-convert renders it at that size.
TEST_F(Svg, GivesTheTextOfRsvgConvertsPng) {
  if (!Convert("own.png") || !Convert("small.png", "-w 30 -h 15")) GTEST_SKIP() << "rsvg-convert is not installed";
  const struct {
    std::vector<std::string> svg, png;
  } cases[] = {
      {{}, {"own.png"}},
      {{"-m", "grayscale"}, {"own.png", "-m", "grayscale"}},
      {{"--background", "black"}, {"own.png", "--background", "black"}},
      {{"--width", "30"}, {"small.png"}},
      {{"--size", "30x15", "-m", "grayscale"}, {"small.png", "-m", "grayscale"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> svg = {"-q", "dune.svg", "-o", "-"}, png = {"-q", "-o", "-"};
    svg.insert(svg.end(), c.svg.begin(), c.svg.end());
    png.insert(png.end(), c.png.begin(), c.png.end());
    const RunResult fromSvg = Run(svg), fromPng = Run(png);
    ASSERT_EQ(fromSvg.status, 0) << fromSvg.err;
    ASSERT_EQ(fromPng.status, 0) << fromPng.err;
    EXPECT_EQ(fromSvg.out, fromPng.out) << c.png.front();
  }
  EXPECT_EQ(Lines(Run({"-q", "dune.svg", "-o", "-"}).out).size(), 24u) << "48 x 24 at its width and height";
}

TEST_F(Svg, ReadsFromStandardInputAndAfterAByteOrderMark) {
  const RunResult file = Run({"-q", "dune.svg", "-o", "-"});
  ASSERT_EQ(file.status, 0) << file.err;
  const std::string svg = ReadFile(dir / "dune.svg");
  for (const std::string& input : {svg, "\xEF\xBB\xBF" + svg}) {
    const RunResult piped = Run({"-q", "-", "-o", "-"}, input);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, file.out);
  }
}

// Its width and height at 96 dpi, else its viewBox's, else 1024 a side.
TEST_F(Svg, ItsOwnSizeIsItsWidthAndHeightElseItsViewBox) {
  const struct {
    const char* svg;
    size_t columns, rows;  // pixels; three characters each
  } cases[] = {
      {"<svg xmlns='http://www.w3.org/2000/svg' width='1in' height='0.5in'/>", 96, 48},
      {"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 12 5'/>", 12, 5},
      {"<svg xmlns='http://www.w3.org/2000/svg' width='100%' height='100%' viewBox='0 0 7 3'/>", 7, 3},
      {"<svg xmlns='http://www.w3.org/2000/svg'><rect width='5' height='5'/></svg>", 1024, 1024},
  };
  for (const auto& c : cases) {
    const RunResult r = Run({"-q", "-", "-o", "-"}, c.svg);
    ASSERT_EQ(r.status, 0) << c.svg << ": " << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), c.rows) << c.svg;
    EXPECT_EQ(lines.front().size(), 3 * c.columns) << c.svg;
  }
}

TEST_F(Svg, DamagedFilesAreRefusedWithoutText) {
  const std::string svg = ReadFile(dir / "dune.svg");
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {svg.substr(0, svg.size() / 2), "cut.svg: is a damaged SVG file: "},
      {"<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect></svg>", "cut.svg: is a damaged SVG file: "},
      {"<?xml version='1.0'?><html><body/></html>", "cut.svg: is not an image glyphmill can read"},
  };
  for (const auto& c : cases) {
    WriteFileBytes(dir / "cut.svg", c.bytes);
    const RunResult r = Run({"cut.svg", "-o", "cut.txt"});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "cut.txt")) << c.message;
  }
}

// librsvg hidden (an empty file bound over it in a private mount namespace,
// where the test may make one): the message names its Debian package.
TEST_F(Svg, AMissingLibrsvgIsNamedByItsPackage) {
  const std::string library = "/usr/lib/x86_64-linux-gnu/librsvg-2.so.2";
  if (!fs::exists(library)) GTEST_SKIP() << library << " is not here";
  const std::string target = fs::canonical(library);
  const RunResult r = test_support::RunProgram(
      "/usr/bin/unshare",
      {"-m", "sh", "-c", "mount --bind /dev/null \"$1\" 2>/dev/null || exit 77; shift; exec \"$@\"", "sh", target,
       GLYPHMILL_PROGRAM, "dune.svg", "-o", "dune.txt"},
      dir.Path());
  if (r.status == 77 || r.err.find("unshare:") != std::string::npos) GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dune.svg: SVG needs librsvg2-2, which is not installed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "dune.txt"));
}

}  // namespace
