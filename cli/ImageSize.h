// Image Size as the host offers it: the document resampled to a width, a
// height, both, or into a box of characters (the terminal), before the export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "images/ImageFile.h"

namespace glyphmill::cli {

struct SizeRequest {
  enum class Kind { None, Width, Height, Both, Fit };
  Kind kind = Kind::None;
  int32_t width = 0;   // Width, Both
  int32_t height = 0;  // Height, Both
  // Height / width of a character cell. Unset: 2 with Fit; Width and Height
  // then keep the pixels' own aspect.
  std::optional<double> cellAspect;
  int32_t terminalColumns = 80;  // Fit: the box's width in characters
  int32_t terminalLines = 0;     // Fit: the box's height in lines; 0: no limit
};

struct PixelSize {
  int32_t columns = 0;
  int32_t rows = 0;
};

// The size a `columns` x `rows` image (upright) of `planes` document planes
// (characters a pixel) takes for `request`: Width N keeps the pixel aspect,
// rows = N H / W, or with a cell aspect R keeps the text picture's shape,
// rows = N planes H / (W R); Height is the inverse; Both is as given; Fit
// takes the box's columns / planes as the width and R = 2 unless set, and
// where the rows would then pass the box's lines, those lines as the height
// and the width that keeps the shape. Rounded to the nearest, at least 1. Null with `error` when a side would be
// over kMaxImageSide.
std::optional<PixelSize> TargetSize(const SizeRequest& request, int32_t columns, int32_t rows, int32_t planes,
                                    std::string& error);

// The size to resample an image of `stored` layout to, in its stored
// orientation. Sizes are the upright image's: an image stored turned (with
// `orient`) is resized to the size transposed, and turned afterwards, small.
// The characters a pixel takes are the document's planes: those of `mode`
// (none: the file's own; an Indexed image resized is RGB Color), and the
// alpha plane with `keepAlpha`.
std::optional<PixelSize> StoredSizeFor(const SizeRequest& request, const ImageLayout& stored,
                                       std::optional<int16_t> mode, bool keepAlpha, bool orient, std::string& error);

// The terminal's size in characters (columns) and lines (rows): standard
// output's, else standard error's, else /dev/tty's, else COLUMNS and LINES,
// else 80 x 24.
PixelSize TerminalSize();

// --fit's box: the terminal's columns and its lines less one, for the prompt
// that follows the picture.
PixelSize TerminalBox();

// --fit=BOX's value: COLSxROWS (also COLSXROWS, COLS*ROWS), or COLS alone
// (rows then 0: no limit); each side a whole number from 1 to kMaxImageSide.
std::optional<PixelSize> ParseFitBox(const std::string& text);

// --width and --height's values: a whole number from 1 to kMaxImageSide.
std::optional<int32_t> ParseSide(const std::string& text);
// --size's WxH (also WXH, W*H).
std::optional<PixelSize> ParseSize(const std::string& text);
// --cell-aspect's ratio: a number above 0 and at most 100.
std::optional<double> ParseCellAspect(const std::string& text);

}  // namespace glyphmill::cli
