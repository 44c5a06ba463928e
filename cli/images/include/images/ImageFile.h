// Image files as the host opens them: a reader per format that serves 8-bit
// rows on request, and the colour model the file's samples are in.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "gmhost/Host.h"

namespace glyphmill::cli {

// How a file's samples are meant, in the host's 8-bit forms:
//   Bitmap        one plane, 0 black or 255 white
//   Gray          one plane, 0 black .. 255 white
//   Indexed       one plane of palette indices; the palette is in `palette`
//   RGB           red, green, blue
//   CMYK          cyan, magenta, yellow, black; 255 is no ink, 0 full ink
//   Lab           L 0..255 for 0..100, a and b with 128 for 0
//   Multichannel  any number of planes, each its own channel
enum class ColorModel { Bitmap, Gray, Indexed, RGB, CMYK, Lab, Multichannel };

const char* ColorModelName(ColorModel model);

struct Palette {
  std::array<uint8_t, 256> red{}, green{}, blue{};
  int count = 0;
};

// What a reader knows once the file's header is read.
struct ImageLayout {
  int32_t rows = 0;
  int32_t columns = 0;
  ColorModel model = ColorModel::Gray;
  int32_t colorPlanes = 1;   // planes of the model
  bool hasAlpha = false;     // one alpha plane follows the colour planes
  int bitsPerSample = 8;     // in the file: 1, 2, 4, 8 or 16
  Palette palette;           // Indexed only
  std::string format;        // "PNG", "JPEG", ...
};

// A file being read. Planes() counts the colour planes and the alpha plane.
// Rows come in increasing order in an export; a row before the last one read
// makes a streaming reader start over, so any order works.
//
// No exception leaves a reader: ReadRow turns one thrown by the format's
// decoding (ReadFileRow) into a failed row with its reason in Error(), and
// OpenWith turns one thrown while opening into a refusal.
class ImageReader : public gmhost::ImageSource {
 public:
  const ImageLayout& Layout() const { return layout_; }
  int32_t Rows() const override { return layout_.rows; }
  int32_t Columns() const override { return layout_.columns; }
  int32_t Planes() const override { return layout_.colorPlanes + (layout_.hasAlpha ? 1 : 0); }
  std::string Error() const override { return error_; }
  bool ReadRow(int32_t row, uint8_t* out) final;

  // Asks, before the first row is read, for the file's rows as one gray plane
  // made the way the format itself defines its gray (a YCbCr JPEG's luma), to
  // be read instead of its colour planes. Returns true when the reader now
  // serves gray (the layout says Gray); false leaves the reader as it was.
  virtual bool ReadAsGray() { return false; }

 protected:
  // Decodes `row`, which is inside the image, into `out`; false with the
  // reason in error_.
  virtual bool ReadFileRow(int32_t row, uint8_t* out) = 0;

  ImageLayout layout_;
  std::string error_;
};

// "cannot be read: ..." for an exception that stopped a reader.
std::string ExceptionReason(const std::exception& e);

// A `Reader` (with bool Open(path, error)) for `path`, or null with the
// reason in `error`.
template <typename Reader>
std::unique_ptr<ImageReader> OpenWith(const std::string& path, std::string& error) {
  try {
    auto reader = std::make_unique<Reader>();
    if (!reader->Open(path, error)) return nullptr;
    return reader;
  } catch (const std::exception& e) {
    error = ExceptionReason(e);
    return nullptr;
  }
}

// Opens `path`, finds its format from its first bytes and reads its header.
// Pixels are decoded later, row by row where the format allows. On failure
// returns null with a message in `error` (without the path).
std::unique_ptr<ImageReader> OpenImageFile(const std::string& path, std::string& error);

// The readers. Each returns null with a message when the file is not what
// it should be. `path` names a regular file.
std::unique_ptr<ImageReader> OpenPngFile(const std::string& path, std::string& error);
std::unique_ptr<ImageReader> OpenJpegFile(const std::string& path, std::string& error);
std::unique_ptr<ImageReader> OpenTiffFile(const std::string& path, std::string& error);
// GIF through giflib: the first frame, decoded whole when the file is opened.
std::unique_ptr<ImageReader> OpenGifFile(const std::string& path, std::string& error);
// BMP, TGA, PSD, PNM, and GIF, PNG or JPEG where their libraries are missing:
// decoded whole.
std::unique_ptr<ImageReader> OpenStbFile(const std::string& path, std::string& error);

// 16-bit sample to 8 bits, rounded: v * 255 / 65535.
inline uint8_t ReduceTo8Bits(uint32_t v16) { return uint8_t((v16 * 255u + 32767u) / 65535u); }
// A sample of `bits` (1, 2 or 4) bits scaled to 0..255.
inline uint8_t ScaleTo8Bits(uint32_t v, int bits) { return uint8_t(v * 255u / ((1u << bits) - 1u)); }

// The largest size the host's record can carry (16-bit fields).
inline constexpr int32_t kMaxImageSide = 32767;

// The most memory a reader may hold for one image: a whole decoded image,
// or the strips, tiles, rows and coefficient buffers a streaming reader
// keeps. Every buffer whose size a file's header sets is counted against it
// before it is allocated.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t(1) << 30;

// "would take N MiB to decode; glyphmill takes at most 1024 MiB ..." for a
// decoding that needs `bytes`.
std::string DecodeLimitText(uint64_t bytes);

// The buffers a reader is about to allocate for a file, added up. Products
// and sums saturate, so no header's numbers overflow them.
class DecodeMemory {
 public:
  // Adds a buffer of the product of `factors` bytes.
  DecodeMemory& Add(std::initializer_list<uint64_t> factors);
  uint64_t Bytes() const { return bytes_; }
  // True within kMaxDecodedBytes; else false with `what` (say, "is a TIFF
  // file whose tiles") and DecodeLimitText in `error`.
  bool Check(const std::string& what, std::string& error) const;

 private:
  uint64_t bytes_ = 0;
};

// Checks the size a header declares before anything is decoded: some pixels,
// at most kMaxImageSide rows and columns, at most kMaxDecodedBytes when
// decoding takes `decodedBytesPerPixel`, and, when `maxPixelsPerByte` is not
// 0, no more pixels than a file of `fileBytes` can encode at the format's
// densest packing (a header that lies about a short file). On failure
// returns false with a message in `error`.
bool CheckDeclaredSize(int64_t columns, int64_t rows, uint64_t decodedBytesPerPixel, uint64_t fileBytes,
                       uint64_t maxPixelsPerByte, std::string& error);

}  // namespace glyphmill::cli
