// Binary PNM files, P5 graymaps and P6 pixmaps, decoded whole when the file
// is opened, by netpbm's rules rather than stb_image's, which neither scales
// samples by the maxval nor reads comments as netpbm does.
//
// Before anything is decoded, the size the header declares is checked: at
// most kMaxFileSide rows and columns, at most kMaxDecodedBytes, and no more pixels
// than the file's bytes hold.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "WholeImageReader.h"

namespace glyphmill::cli {
namespace {

// PNM header numbers stop growing here, above any the checks accept.
constexpr uint32_t kPnmNumberTooLarge = 99999;

// A sample takes at least a byte.
constexpr uint64_t kPnmMaxPixelsPerByte = 1;

// Reads a binary PNM header ("P5" or "P6", width, height, maxval) from
// `file`, leaving it at the first sample, by netpbm's rules: before each
// number any whitespace (space, tab, LF, VT, FF, CR) or none; a '#' starts a
// comment up to the next LF or CR, and the comment with its line end reads as
// that line end alone, so a comment ends a number and the line end after a
// comment that follows the maxval is the one byte before the samples; a
// number ends at its first byte that is not a digit, and that byte is taken
// with it.
bool ReadPnmHeader(FILE* file, uint32_t fields[3], std::string& error) {
  bool endsInComment = false;
  auto next = [&] {
    int c = std::getc(file);
    if (c == '#') {
      do c = std::getc(file);
      while (c != EOF && c != '\n' && c != '\r');
      endsInComment = c == EOF;
    }
    return c;
  };
  auto space = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  auto truncated = [&] {
    error = endsInComment ? "is truncated: the PNM header ends inside a comment"
                          : "is truncated: the PNM header ends early";
    return false;
  };
  std::fseek(file, 2, SEEK_SET);  // past the magic number, known to be P5 or P6
  static const char* const kNames[] = {"width", "height", "maxval"};
  for (int i = 0; i < 3; ++i) {
    int c = next();
    while (space(c)) c = next();
    if (c == EOF) return truncated();
    if (c < '0' || c > '9') {
      error = std::string("is not a readable PNM file: its ") + kNames[i] + " is not a number";
      return false;
    }
    uint32_t value = 0;
    for (; c >= '0' && c <= '9'; c = next()) value = std::min(value * 10 + uint32_t(c - '0'), kPnmNumberTooLarge);
    if (c == EOF && i == 2 && !endsInComment) {
      error = "is truncated: the PNM file ends after its header";
      return false;
    }
    if (c == EOF) return truncated();
    fields[i] = value;
  }
  const uint32_t maxval = fields[2];
  if (maxval == 0 || maxval > 65535) {
    error = "is a PNM file with a maxval of " + std::string(maxval > 65535 ? "more than 65535" : "0") +
            "; maxvals run from 1 to 65535";
    return false;
  }
  return true;
}

class PnmReader final : public WholeImageReader {
 protected:
  // Samples become v * 255 / maxval, rounded; two bytes, most significant
  // first, when the maxval is above 255.
  bool Decode(FILE* file, uint64_t size, std::string& error) override {
    layout_.format = "PNM";
    unsigned char magic[2] = {};
    const bool pixmap = std::fread(magic, 1, sizeof magic, file) == sizeof magic && magic[1] == '6';
    const size_t planes = pixmap ? 3 : 1;
    uint32_t fields[3] = {};
    if (!ReadPnmHeader(file, fields, error)) return false;
    const uint32_t columns = fields[0], rows = fields[1], maxval = fields[2];
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    if (!CheckDeclaredSize(columns, rows, planes * (sampleBytes + 1), size, kPnmMaxPixelsPerByte, error)) return false;
    const size_t samples = size_t(columns) * rows * planes;
    std::vector<uint8_t> raster;
    if (samples * sampleBytes > BytesLeft(file, size)) {
      error = "is truncated: the image data ends early";
      return false;
    }
    raster.resize(samples * sampleBytes);
    if (std::fread(raster.data(), 1, raster.size(), file) != raster.size()) {
      error = "is truncated: the image data ends early";
      return false;
    }
    reduced_.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
      const uint32_t v = sampleBytes == 2 ? BigEndian16(&raster[2 * i]) : raster[i];
      if (v > maxval) {
        reduced_.clear();
        error =
            "is damaged: it holds a sample of " + std::to_string(v) + " above its maxval of " + std::to_string(maxval);
        return false;
      }
      reduced_[i] = uint8_t((v * 255u + maxval / 2) / maxval);
    }
    pixels_ = reduced_.data();
    layout_.columns = int32_t(columns);
    layout_.rows = int32_t(rows);
    layout_.bitsPerSample = maxval > 255 ? 16 : 8;
    layout_.model = planes == 1 ? ColorModel::Gray : ColorModel::RGB;
    layout_.colorPlanes = int32_t(planes);
    layout_.hasAlpha = false;
    storedPlanes_ = planes;
    return true;
  }
};

}  // namespace

std::unique_ptr<ImageReader> OpenPnmFile(const std::string& path, std::string& error) {
  return OpenWith<PnmReader>(path, error);
}

}  // namespace glyphmill::cli
