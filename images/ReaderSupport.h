// What the readers share and nothing else uses: the format's reader that
// OpenImageFile picks, the 8-bit scaling of samples, and the checks each
// reader makes before it allocates what a file's header asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "images/ImageFile.h"

namespace glyphmill::cli {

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

// The readers. Each returns null with a message when the file is not what
// it should be. `path` names a regular file.
std::unique_ptr<ImageReader> OpenPngFile(const std::string& path, std::string& error);
std::unique_ptr<ImageReader> OpenJpegFile(const std::string& path, std::string& error);
std::unique_ptr<ImageReader> OpenTiffFile(const std::string& path, std::string& error);
// GIF through giflib: the first frame, decoded whole when the file is opened.
std::unique_ptr<ImageReader> OpenGifFile(const std::string& path, std::string& error);
// BMP, TGA, and GIF, PNG or JPEG where their libraries are missing, through
// stb_image: decoded whole.
std::unique_ptr<ImageReader> OpenStbFile(const std::string& path, std::string& error);
// The composite of an RGB PSD file: decoded whole.
std::unique_ptr<ImageReader> OpenPsdFile(const std::string& path, std::string& error);
// A P5 or P6 PNM file: decoded whole.
std::unique_ptr<ImageReader> OpenPnmFile(const std::string& path, std::string& error);
// WebP through libwebp, streamed; its animations' first frame.
std::unique_ptr<ImageReader> OpenWebpFile(const std::string& path, std::string& error);
// AVIF (`avif`) or HEIC through libheif: the primary image, decoded whole.
std::unique_ptr<ImageReader> OpenHeifFile(const std::string& path, bool avif, std::string& error);
// JPEG XL through libjxl: the first frame, decoded whole.
std::unique_ptr<ImageReader> OpenJxlFile(const std::string& path, std::string& error);
// SVG (and gzipped SVG) through librsvg: rendered whole at the size the
// layout says when the first row is read; DecodeReduced sets any size.
std::unique_ptr<ImageReader> OpenSvgFile(const std::string& path, std::string& error);

// 16-bit sample to 8 bits, rounded: v * 255 / 65535.
inline uint8_t ReduceTo8Bits(uint32_t v16) { return uint8_t((v16 * 255u + 32767u) / 65535u); }
// A sample of `bits` (1, 2 or 4) bits scaled to 0..255.
inline uint8_t ScaleTo8Bits(uint32_t v, int bits) { return uint8_t(v * 255u / ((1u << bits) - 1u)); }

// The Orientation (tag 0x0112) of IFD0 in EXIF data of `size` bytes, from
// its TIFF header on (a JPEG's APP1 segment after "Exif\0\0", a WebP's EXIF
// chunk); 1 when there is none or the data is damaged.
int ExifOrientation(const unsigned char* tiff, size_t size);

// "would take N MiB to decode; glyphmill takes at most 1024 MiB ..." for a
// decoding that needs `bytes`.
std::string DecodeLimitText(uint64_t bytes);

// The buffers a reader is about to allocate for a file, added up. Products
// and sums saturate, so no header's numbers overflow them.
class DecodeMemory {
 public:
  // Adds a buffer of the product of `factors` bytes.
  DecodeMemory& Add(std::initializer_list<uint64_t> factors);
  // True within kMaxDecodedBytes; else false with `what` (say, "is a TIFF
  // file whose tiles") and DecodeLimitText in `error`.
  bool Check(const std::string& what, std::string& error) const;
  uint64_t Bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// Memory under an address-space limit (ulimit -v, RLIMIT_AS): some decoders
// end the process when an allocation fails (libjxl traps), others report a
// failure that does not say memory. Before decoding, and after a failure, a
// reader asks whether `bytes` more of address space can still be had.
// False only where a limit is set and a reservation of that size fails.
bool AddressSpaceLeft(uint64_t bytes);
// "cannot be read: out of memory (decoding it takes about N MiB, more than
// glyphmill can still have under its address-space limit of M MiB)" for a
// decoding of `bytes`.
std::string OutOfMemoryText(uint64_t bytes);

// Checks the size a header declares before anything is decoded: some pixels,
// at most kMaxFileSide rows and columns, at most kMaxDecodedBytes when
// decoding takes `decodedBytesPerPixel`, and, when `maxPixelsPerByte` is not
// 0, no more pixels than a file of `fileBytes` can encode at the format's
// densest packing (a header that lies about a short file). On failure
// returns false with a message in `error`.
bool CheckDeclaredSize(int64_t columns, int64_t rows, uint64_t decodedBytesPerPixel, uint64_t fileBytes,
                       uint64_t maxPixelsPerByte, std::string& error);

}  // namespace glyphmill::cli
