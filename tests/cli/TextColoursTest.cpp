// --color's escapes, as the relay puts them into the module's text: the
// palette entries chosen, and text that comes in pieces cut anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextColours.h"

using glyphmill::cli::ColourDepth;
using glyphmill::cli::NearestPaletteEntry;
using glyphmill::cli::TextColours;

namespace {

TEST(TextColours, ThePaletteEntryIsTheNearestOfTheCubeAndTheGrays) {
  const struct {
    uint8_t r, g, b;
    int entry;
  } cases[] = {
      {0, 0, 0, 16},        {255, 255, 255, 231}, {255, 0, 0, 196},
      {0, 0, 255, 21},      {95, 135, 175, 67},  // cube levels 1, 2, 3
      {128, 128, 128, 244},                      // the ramp's 8 + 10 x 12
      {238, 238, 238, 255},                      // the ramp's lightest
      {100, 100, 100, 241},                      // nearer the ramp's 98 than the cube's 95
      {114, 114, 114, 243},                      // 118 on the ramp, 95 or 135 in the cube
      {200, 30, 30, 160},                        // 215, 0, 0
      {0, 95, 0, 22},                            // levels 0, 1, 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(int(NearestPaletteEntry(c.r, c.g, c.b)), c.entry) << int(c.r) << "," << int(c.g) << "," << int(c.b);
}

// Two rows of three pixels, red, red, blue and a gray row, for a text in
// pieces of `piece` bytes; with `rowsLate` the second row is handed over
// only once the first line is out (the next band).
std::string ColouredInPieces(const std::string& text, size_t piece, bool rowsLate) {
  TextColours colours(ColourDepth::TrueColour);
  const std::vector<uint8_t> first = {255, 0, 0, 255, 0, 0, 0, 0, 255};
  const std::vector<uint8_t> second = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  colours.KeepRow(0, first.data(), 3);
  if (!rowsLate) colours.KeepRow(1, second.data(), 3);
  std::string out;
  const size_t firstLine = text.find('\n') + 1;
  const auto send = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at += piece) colours.Colour(text.data() + at, std::min(piece, to - at), out);
  };
  send(0, firstLine);
  if (rowsLate) colours.KeepRow(1, second.data(), 3);
  send(firstLine, text.size());
  EXPECT_EQ(colours.RowsWaiting(), 0u) << "every row's colours go with its line";
  return out;
}

TEST(TextColours, TextCutAnywhereIsColouredTheSame) {
  const std::string text = "ab@\n x#\n";
  const std::string want = "\x1b[38;2;255;0;0mab\x1b[38;2;0;0;255m@\x1b[0m\n \x1b[38;2;9;9;9mx#\x1b[0m\n";
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    EXPECT_EQ(ColouredInPieces(text, piece, false), want) << piece;
    EXPECT_EQ(ColouredInPieces(text, piece, true), want) << piece;
  }
}

TEST(TextColours, RowsWithoutColoursGoAsTheyAreAndLinesOutDropTheirs) {
  TextColours colours(ColourDepth::Palette256);
  const std::vector<uint8_t> red = {255, 0, 0, 255, 0, 0};
  std::string out;
  // Row 0 never kept: its line goes plain; row 1 coloured; row 0 kept late is dropped.
  colours.KeepRow(1, red.data(), 2);
  colours.Colour("ab\n", 3, out);
  colours.KeepRow(0, red.data(), 2);
  EXPECT_EQ(colours.RowsWaiting(), 1u);
  // A line longer than its row: the rest goes in the last colour.
  colours.Colour("cde\n", 4, out);
  EXPECT_EQ(out, "ab\n\x1b[38;5;196mcde\x1b[0m\n");
  EXPECT_EQ(colours.RowsWaiting(), 0u);
}

}  // namespace
