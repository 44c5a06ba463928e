// Image files as the host opens them: a reader per format that serves 8-bit
// rows on request, and the colour model the file's samples are in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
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

struct Palette {
  std::array<uint8_t, 256> red{}, green{}, blue{};
  int count = 0;
};

// What a reader knows once the file's header is read.
struct ImageLayout {
  int32_t rows = 0;
  int32_t columns = 0;
  ColorModel model = ColorModel::Gray;
  int32_t colorPlanes = 1;  // planes of the model
  bool hasAlpha = false;    // one alpha plane follows the colour planes
  int bitsPerSample = 8;    // in the file: 1, 2, 4, 8 or 16
  Palette palette;          // Indexed only
  std::string format;       // "PNG", "JPEG", ...
  int orientation = 1;      // EXIF orientation 1..8 (1: the rows are stored upright)
};

// A file being read. Planes() counts the colour planes and the alpha plane.
// Rows come in increasing order in an export; a row before the last one read
// makes a streaming reader start over, so any order works.
//
// No exception leaves a reader: ReadRow turns one thrown by the format's
// decoding (ReadFileRow) into a failed row with its reason in Error(), and
// OpenImageFile turns one thrown while opening into a refusal.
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

  // Asks, before the first row is read, for the image decoded at a reduced
  // size that is still at least `minColumns` x `minRows` (a JPEG's DCT
  // scaling decodes it at M/8 of its size). Returns true when the layout now
  // says a smaller size; false leaves the reader as it was.
  virtual bool DecodeReduced(int32_t minColumns, int32_t minRows) {
    (void)minColumns;
    (void)minRows;
    return false;
  }

  // The memory the reader holds while it serves rows (its buffers and its
  // decoder's, as counted against the decode limit); a reader that reads
  // another's rows adds that one's. A stage put on top (turning, resizing)
  // counts it against the limit with its own.
  virtual uint64_t HeldBytes() const { return 0; }

 protected:
  // Decodes `row`, which is inside the image, into `out`; false with the
  // reason in error_.
  virtual bool ReadFileRow(int32_t row, uint8_t* out) = 0;

  ImageLayout layout_;
  std::string error_;
};

// Opens `path`, finds its format from its first bytes and reads its header.
// Pixels are decoded later, row by row where the format allows. On failure
// returns null with a message in `error` (without the path).
std::unique_ptr<ImageReader> OpenImageFile(const std::string& path, std::string& error);

// The formats this build reads, as "PNG, JPEG, ..., SVG": those whose
// libraries it was built with, and stb_image's.
std::string ReadableFormats();

// The image upright: a reader whose layout says an orientation other than 1
// is read whole (within the decode limit) and served turned and mirrored as
// the orientation asks; its layout then has the upright size and says 1.
// Returns the reader itself for orientation 1; null (with `error`) when the
// image would pass the decode limit.
std::unique_ptr<ImageReader> UprightImage(std::unique_ptr<ImageReader> reader, std::string& error);

// The image resampled to `columns` x `rows` (in its stored orientation) with
// a Lanczos filter (libswscale, each plane as its own 8-bit plane), from rows
// read in order, so memory follows a few rows, not the image. A reader that
// can decode at a reduced size (DecodeReduced) does so first, to the smallest
// size still at least the target. Indices are resampled as the colours they
// stand for (the layout then says RGB), Bitmap samples as gray; colours with
// an alpha plane are weighted by it. Returns the reader itself when the size
// is its own and nothing needs converting; null (with `error`) when the build
// or the machine has no resampler, or it would pass the decode limit.
// `decodeAhead`, when given, wraps the reader the resampling reads from (a
// reader that decodes on a thread of its own, so the two overlap).
// False when this build has no resampler (it was built without libswscale's
// headers, as the Windows builds are): ResizedImage then only gives back an
// image whose size is its own.
bool HasResampler();

using ReaderWrapper = std::function<std::unique_ptr<ImageReader>(std::unique_ptr<ImageReader>)>;
std::unique_ptr<ImageReader> ResizedImage(std::unique_ptr<ImageReader> reader, int32_t columns, int32_t rows,
                                          std::string& error, const ReaderWrapper& decodeAhead = {});

// The most memory a reader may hold for one image: a whole decoded image,
// or the strips, tiles, rows and coefficient buffers a streaming reader
// keeps. Every buffer whose size a file's header sets is counted against it
// before it is allocated.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t(1) << 30;

// Whether a reader may decode on a thread of its own beside the one reading
// its rows (a large PNG is inflated beside its filters). Cleared where the
// process must not add threads: batch workers that fill the cores.
inline std::atomic<bool> readerThreadsAllowed{true};

// The largest size the host's record can carry (16-bit fields): the limit of
// a document, not of a file, which resizing brings within it.
inline constexpr int32_t kMaxImageSide = 32767;

// The largest side of a file the readers open (stb_image's own limit); the
// decode limit holds whatever is decoded whole.
inline constexpr int32_t kMaxFileSide = int32_t(1) << 24;

// True when an image of `columns` x `rows` fits a document (kMaxImageSide);
// else false with "is W x H pixels; the host's interface carries at most
// 32767 rows and columns" in `error`.
bool FitsDocument(int64_t columns, int64_t rows, std::string& error);

}  // namespace glyphmill::cli
