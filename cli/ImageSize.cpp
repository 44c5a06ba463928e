/*
 * Turns a resize request into the pixel size an image is resampled to, and reads the texts and
 * terminal measurements such a request is made from. StoredSizeFor works out how many characters a
 * pixel takes and which way up the image is, then leaves the arithmetic to TargetSize. That
 * computes in doubles, rounds through RoundedSide and refuses a side over the limit. The parsers
 * return null on bad text and leave the message to their caller.
 */
#include "ImageSize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "ModeConversion.h"
#include "images/ImageFile.h"

namespace glyphmill::cli {
namespace {

// A side from a real number: rounded to the nearest, at least 1, and
// saturated far above the limit so that it is refused.
int64_t RoundedSide(double value) {
  // The negated test also catches NaN, which compares false with everything; std::llround has no
  // defined result for it or for values beyond 64 bits.
  if (!(value < 1e12)) return int64_t(1e12);
  return std::max<int64_t>(1, std::llround(value));
}

std::optional<int64_t> WholeNumber(const std::string& text) {
  int64_t value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12px", " 12" and "+12" are refused. "-12" passes, which
  // is why each caller checks the range.
  if (problem != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A side from the environment variable `name` (COLUMNS, LINES), else `fallback`.
int32_t SideFromEnvironment(const char* name, int32_t fallback) {
  if (const char* text = std::getenv(name)) {
    const std::optional<int64_t> side = WholeNumber(text);
    if (side && *side > 0 && *side <= kMaxImageSide) return int32_t(*side);
  }
  return fallback;
}

}  // namespace

std::optional<PixelSize> TargetSize(const SizeRequest& request, int32_t columns, int32_t rows, int32_t planes,
                                    std::string& error) {
  // The sides given are 32-bit, so exact as doubles; the side worked out is
  // 64-bit, since a far-off aspect makes it far larger than the limit.
  const double w = columns, h = rows, p = std::max(planes, 1);
  int64_t width = columns, height = rows;
  switch (request.kind) {
    case SizeRequest::Kind::None: break;
    case SizeRequest::Kind::Both:
      width = request.width;
      height = request.height;
      break;
    case SizeRequest::Kind::Width: {
      const double given = request.width;
      width = request.width;
      // A 400 x 300 image at width 200 gets 150 rows; with a cell aspect of 2 and one plane it
      // gets 200 * 300 / (400 * 2) = 75, and with three planes 225.
      height = request.cellAspect ? RoundedSide(given * p * h / (w * *request.cellAspect)) : RoundedSide(given * h / w);
      break;
    }
    case SizeRequest::Kind::Height: {
      const double given = request.height;
      height = request.height;
      width = request.cellAspect ? RoundedSide(given * w * *request.cellAspect / (h * p)) : RoundedSide(given * w / h);
      break;
    }
    case SizeRequest::Kind::Fit: {
      // The division rounds down so that a row never overruns the box: 80 columns at 3 planes give
      // 26 pixels, 78 characters. A box narrower than one pixel still gets 1.
      const int64_t widest = std::max<int64_t>(1, request.terminalColumns / int64_t(p));
      const double aspect = request.cellAspect.value_or(2.0);
      width = widest;
      height = RoundedSide(double(width) * p * h / (w * aspect));
      // Too tall for the box: as many rows as it has lines, as wide as the shape makes them.
      if (request.terminalLines > 0 && height > request.terminalLines) {
        // For 400 x 300 in one plane and an 80 x 23 box, the full width would need 30 rows, so the
        // height becomes 23 and the width 23 * 400 * 2 / 300, rounded to 61.
        height = request.terminalLines;
        width = std::min(widest, RoundedSide(double(height) * w * aspect / (h * p)));
      }
      break;
    }
  }
  // Checked while the sides are still 64-bit, before the narrowing below could wrap them.
  if (width > kMaxImageSide || height > kMaxImageSide) {
    error = "resized to " + std::to_string(width) + " x " + std::to_string(height) + " pixels, it would be over the " +
            std::to_string(kMaxImageSide) + " " + (width > kMaxImageSide ? "columns" : "rows") + " an export can have";
    return std::nullopt;
  }
  return PixelSize{int32_t(width), int32_t(height)};
}

std::optional<PixelSize> StoredSizeFor(const SizeRequest& request, const ImageLayout& stored,
                                       std::optional<int16_t> mode, bool keepAlpha, bool orient, std::string& error) {
  ImageLayout resized = stored;
  if (stored.model == ColorModel::Indexed) {
    resized.model = ColorModel::RGB;
    resized.colorPlanes = 3;
  } else if (stored.model == ColorModel::Bitmap) {
    resized.model = ColorModel::Gray;
  }
  const int32_t planes =
      ColorPlanesForMode(mode.value_or(DefaultMode(resized.model)), resized) + (keepAlpha && stored.hasAlpha ? 1 : 0);
  // Orientations 5 to 8 are those that swap rows and columns; the others leave the sides as
  // stored.
  const bool turned = orient && stored.orientation >= 5 && stored.orientation <= 8;
  const std::optional<PixelSize> upright = turned ? TargetSize(request, stored.rows, stored.columns, planes, error)
                                                  : TargetSize(request, stored.columns, stored.rows, planes, error);
  if (!upright || !turned) return upright;
  // Back to stored order: 400 x 300 stored with orientation 6 is 300 x 400 upright, width 150
  // makes that 150 x 200, and the result is 200 columns by 150 rows.
  return PixelSize{upright->rows, upright->columns};
}

PixelSize TerminalSize() {
#if !defined(_WIN32)
  winsize size{};
  bool known = false;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      known = true;
      break;
    }
  }
  if (!known) {
    // Reaches the controlling terminal when both streams are redirected. O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      known = ioctl(tty, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
      close(tty);
    }
  }
  // A terminal that tells its columns but not its lines is taken with LINES, else 24.
  if (known) return {int32_t(size.ws_col), size.ws_row > 0 ? int32_t(size.ws_row) : SideFromEnvironment("LINES", 24)};
#endif
  return {SideFromEnvironment("COLUMNS", 80), SideFromEnvironment("LINES", 24)};
}

PixelSize TerminalBox() {
  const PixelSize terminal = TerminalSize();
  // At least 1, since TargetSize takes 0 lines as no limit.
  return {terminal.columns, std::max(1, terminal.rows - 1)};
}

std::optional<PixelSize> ParseFitBox(const std::string& text) {
  // Only a text without a separator means columns alone; "120x" goes to ParseSize, which refuses
  // its empty height.
  if (text.find_first_of("xX*") == std::string::npos) {
    const std::optional<int32_t> columns = ParseSide(text);
    if (!columns) return std::nullopt;
    return PixelSize{*columns, 0};
  }
  return ParseSize(text);
}

std::optional<int32_t> ParseSide(const std::string& text) {
  const std::optional<int64_t> value = WholeNumber(text);
  if (!value || *value < 1 || *value > kMaxImageSide) return std::nullopt;
  return int32_t(*value);
}

std::optional<PixelSize> ParseSize(const std::string& text) {
  const size_t by = text.find_first_of("xX*");
  if (by == std::string::npos) return std::nullopt;
  const std::optional<int32_t> width = ParseSide(text.substr(0, by));
  // A second separator stays in this part, so "1x2x3" fails as a number.
  const std::optional<int32_t> height = ParseSide(text.substr(by + 1));
  if (!width || !height) return std::nullopt;
  return PixelSize{*width, *height};
}

std::optional<double> ParseCellAspect(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The negated comparison refuses NaN, and the upper bound refuses infinity, both of which strtod
  // accepts as text.
  if (end != text.c_str() + text.size() || !(value > 0.0) || value > 100.0) return std::nullopt;
  return value;
}

}  // namespace glyphmill::cli
