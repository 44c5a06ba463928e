// --color: the module's text of a Grayscale document on its way to standard
// output, each character in the colour of the pixel it came from. The
// module writes one character per sample and one line per row, so the n-th
// character of line y stands for pixel n of row y. The host keeps each row's
// colours as it hands the row to the module (KeepRow), and the relay puts
// the escapes in as it copies the text (Colour), dropping each row's colours
// once its line is sent: what waits is the rows whose text is not out yet,
// a band or two, whatever the image's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace glyphmill::cli {

// How colours are told to the terminal: 24-bit escapes (ESC[38;2;R;G;Bm), or
// the nearest of the 256-colour palette's 6 x 6 x 6 cube and gray ramp
// (ESC[38;5;Nm).
enum class ColourDepth { Palette256, TrueColour };

// The depth the terminal says it has: 24-bit where COLORTERM is truecolor
// or 24bit, else the 256-colour palette.
ColourDepth TerminalColourDepth();

// The 256-colour palette's entry nearest to a colour (squared distance in
// RGB), among the cube (16..231) and the gray ramp (232..255); the first 16
// are left out, as terminals set them as they like.
uint8_t NearestPaletteEntry(uint8_t r, uint8_t g, uint8_t b);

class TextColours {
 public:
  explicit TextColours(ColourDepth depth) : depth_(depth) {}

  // The colours of document row `row`: `columns` pixels of red, green and
  // blue. Rows come in order; a row kept again replaces its colours, and one
  // whose line is out already is dropped.
  void KeepRow(int32_t row, const uint8_t* rgb, int32_t columns);

  // Appends `text`, the next bytes of the module's text, to `out` with the
  // escapes put in: a colour before each character whose colour differs from
  // the last one set on its line (none for spaces, which show no colour),
  // and a reset before the line feed of a line that set one. Text of a row
  // whose colours are not known goes as it is.
  void Colour(const char* text, size_t size, std::string& out);

  // Rows whose colours wait for their text.
  size_t RowsWaiting() const { return rows_.size(); }

 private:
  // One colour per pixel: the palette entry, or 0xRRGGBB.
  using Codes = std::vector<uint32_t>;
  void AppendEscape(uint32_t code, std::string& out) const;

  ColourDepth depth_;
  std::deque<Codes> rows_;  // from row firstRow_ on
  int32_t firstRow_ = 0;
  int32_t line_ = 0;                    // the line being sent
  size_t column_ = 0;                   // its next character
  std::optional<uint32_t> lineColour_;  // the colour last set on this line
};

}  // namespace glyphmill::cli
