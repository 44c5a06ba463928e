/*
 * Puts terminal colour escapes into a stream of text, matching each character to a stored pixel by
 * line and column. KeepRow turns a row's pixels into codes, and Colour spends them as the text
 * passes, dropping a row at its line feed. Both work from the same line counter, so a row has to
 * be kept before its text is coloured. Line, column and last colour outlive a call, so the text
 * may be cut at any byte.
 */
#include "TextColours.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace glyphmill::cli {
namespace {

constexpr uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};
constexpr char kReset[] = "\x1b[0m";

// The cube level nearest to a sample (ties go up).
int NearestCubeLevel(uint8_t v) {
  // The steps are uneven: 0 and 95 meet at 47.5, and 48 to 74 would come out of the formula below
  // as 0, hence the two tests before it. From 115 on the levels are 40 apart: 155 gives (155 - 35)
  // / 40 = 3, level 175.
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

int SquaredDistance(int r, int g, int b, int r2, int g2, int b2) {
  return (r - r2) * (r - r2) + (g - g2) * (g - g2) + (b - b2) * (b - b2);
}

void AppendNumber(unsigned value, std::string& out) {
  char digits[3];
  int count = 0;
  do {
    digits[count++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 3);
  while (count > 0) out += digits[--count];
}

}  // namespace

ColourDepth TerminalColourDepth() {
  const char* colourTerm = std::getenv("COLORTERM");
  if (colourTerm && (std::strcmp(colourTerm, "truecolor") == 0 || std::strcmp(colourTerm, "24bit") == 0))
    return ColourDepth::TrueColour;
  return ColourDepth::Palette256;
}

uint8_t NearestPaletteEntry(uint8_t r, uint8_t g, uint8_t b) {
  const int cr = NearestCubeLevel(r), cg = NearestCubeLevel(g), cb = NearestCubeLevel(b);
  const int cubeDistance = SquaredDistance(r, g, b, kCubeLevels[cr], kCubeLevels[cg], kCubeLevels[cb]);
  // The ramp's grays are 8 + 10 k, k from 0 to 23: the one nearest the mean.
  const int mean = (r + g + b) / 3;
  const int k = std::clamp((mean - 3) / 10, 0, 23);
  const int gray = 8 + 10 * k;
  const int grayDistance = SquaredDistance(r, g, b, gray, gray, gray);
  // On a tie the cube wins. For 100, 100, 100 the cube's 95 is 75 away and the ramp's 98 (k = 9)
  // only 12, so the entry is 241.
  if (grayDistance < cubeDistance) return uint8_t(232 + k);
  return uint8_t(16 + 36 * cr + 6 * cg + cb);
}

void TextColours::KeepRow(int32_t row, const uint8_t* rgb, int32_t columns) {
  if (row < line_) return;  // its line is out
  if (rows_.empty()) firstRow_ = row;
  if (row < firstRow_) return;  // read again out of order: its line goes without colour
  const size_t index = size_t(row - firstRow_);
  while (rows_.size() <= index) rows_.emplace_back();
  Codes& codes = rows_[index];
  codes.resize(size_t(columns));
  if (depth_ == ColourDepth::TrueColour) {
    for (size_t x = 0; x < codes.size(); ++x, rgb += 3)
      codes[x] = uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]);
  } else {
    for (size_t x = 0; x < codes.size(); ++x, rgb += 3) codes[x] = NearestPaletteEntry(rgb[0], rgb[1], rgb[2]);
  }
}

void TextColours::AppendEscape(uint32_t code, std::string& out) const {
  if (depth_ == ColourDepth::TrueColour) {
    out += "\x1b[38;2;";
    AppendNumber(code >> 16, out);
    out += ';';
    AppendNumber(code >> 8 & 0xFF, out);
    out += ';';
    AppendNumber(code & 0xFF, out);
    out += 'm';
  } else {
    out += "\x1b[38;5;";
    AppendNumber(code, out);
    out += 'm';
  }
}

void TextColours::Colour(const char* text, size_t size, std::string& out) {
  out.reserve(out.size() + size + size / 4);
  const Codes* codes = nullptr;
  const auto lookUp = [&] {
    codes =
        line_ >= firstRow_ && size_t(line_ - firstRow_) < rows_.size() ? &rows_[size_t(line_ - firstRow_)] : nullptr;
  };
  lookUp();
  size_t plainFrom = 0;  // characters not yet appended, from here to i
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == '\n') {
      out.append(text + plainFrom, i - plainFrom);
      if (lineColour_) out += kReset;
      out += '\n';
      plainFrom = i + 1;
      lineColour_.reset();
      column_ = 0;
      while (!rows_.empty() && firstRow_ <= line_) {
        rows_.pop_front();
        ++firstRow_;
      }
      ++line_;
      lookUp();
      continue;
    }
    // Counted before the tests below, so a space still uses up its pixel.
    const size_t column = column_++;
    if (c == ' ' || !codes || column >= codes->size()) continue;
    const uint32_t code = (*codes)[column];
    // An unset colour equals no code, not even 0 (black), so a line's first coloured character
    // gets its escape.
    if (lineColour_ == code) continue;
    out.append(text + plainFrom, i - plainFrom);
    plainFrom = i;
    AppendEscape(code, out);
    lineColour_ = code;
  }
  out.append(text + plainFrom, size - plainFrom);
}

}  // namespace glyphmill::cli
