// Decoding with stb_image, for the readers that use it: the stb_image adaptor
// (BMP, TGA, and GIF, PNG or JPEG where their own libraries are missing) and
// the PSD reader, whose composites stb_image decodes but for one kind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "WholeImageReader.h"

namespace glyphmill::cli {

// A file stb_image reads through callbacks that note when a decoder asks for
// bytes after the file has run out: several of its decoders read zeros past
// the end of a file without saying so.
struct CountingFile {
  FILE* file = nullptr;
  uint64_t size = 0;
  bool reachedEnd = false;
  bool readPastEnd = false;
};

// Starts the file over for another pass of stb_image.
void Restart(CountingFile& file);

enum class StbFormat { Bmp, Gif, Psd, Tga, Png, Jpeg };

// Pixels one byte of the file can encode at most, for CheckDeclaredSize (0:
// no useful bound).
uint64_t MaxPixelsPerByte(StbFormat format);
// stb_image's buffers for a pixel at their largest, and the reader's 8-bit
// copy of 16-bit samples.
uint64_t DecodedBytesPerPixel(StbFormat format, int components, bool sixteen);

// What a format's own reader has read in the file's header that stb_image
// does not tell: whether the samples are 16-bit, and whether the fourth of
// four planes is alpha.
struct KnownSamples {
  bool sixteenBit = false;
  bool fourthPlaneIsAlpha = true;
};

class StbReader : public WholeImageReader {
 protected:
  // The format by the file's first bytes (TGA, which has none, by default).
  bool Decode(FILE* file, uint64_t size, std::string& error) override;

  // Decodes `file` (at its start) whole with stb_image, after checking the
  // size its header declares; `known` where the caller has read the header.
  bool DecodeWithStb(CountingFile& file, StbFormat format, const std::optional<KnownSamples>& known,
                     std::string& error);

  // Forgets the decoded samples (of a file found truncated after all).
  void Release();

 private:
  struct StbFree {
    void operator()(void* p) const;
  };
  std::unique_ptr<unsigned char, StbFree> decoded_;  // 8-bit files: stb_image's own buffer
};

}  // namespace glyphmill::cli
