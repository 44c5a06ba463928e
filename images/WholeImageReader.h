// What the readers that decode a file whole when it is opened share (the
// stb_image adaptor, PSD and PNM): the file opened with its size known, and
// the decoded 8-bit samples served row by row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ReaderSupport.h"

namespace glyphmill::cli {

class WholeImageReader : public ImageReader {
 public:
  // Opens `path`, finds its size and decodes it (Decode); false with the
  // reason in `error`.
  bool Open(const std::string& path, std::string& error);

  // The decoded image, and its 8-bit copy when it has one.
  uint64_t HeldBytes() const override {
    return uint64_t(layout_.rows) * uint64_t(layout_.columns) * storedPlanes_ +
           (pixels_ == reduced_.data() ? 0 : reduced_.size());
  }

 protected:
  // Decodes the whole of `file` (`size` bytes, read from its start) into
  // pixels_ and sets layout_; false with the reason in `error`.
  virtual bool Decode(FILE* file, uint64_t size, std::string& error) = 0;

  // Serves the first Planes() of every pixel's storedPlanes_ samples.
  bool ReadFileRow(int32_t row, uint8_t* out) final;

  // What is left of `file` (`size` bytes) after its position.
  static uint64_t BytesLeft(FILE* file, uint64_t size);

  std::vector<uint8_t> reduced_;  // files read here or with 16-bit samples: 8-bit samples
  const uint8_t* pixels_ = nullptr;
  size_t storedPlanes_ = 0;
};

// Numbers as PSD and PNM files store them, most significant byte first.
inline uint32_t BigEndian16(const unsigned char* b) { return uint32_t(b[0]) << 8 | b[1]; }
inline uint32_t BigEndian32(const unsigned char* b) { return BigEndian16(b) << 16 | BigEndian16(b + 2); }

}  // namespace glyphmill::cli
