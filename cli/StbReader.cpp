// BMP, GIF (first frame), TGA, PSD composites and PNM through stb_image, and
// PNG or JPEG where their own libraries are missing. stb_image decodes whole,
// so the image is decoded when the file is opened.
//
// Several of stb_image's decoders read zeros past the end of a file without
// saying so. The reader here notes when the decoder asks for bytes after the
// file has run out, and then refuses the image as truncated.
#include <stb_image.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ImageFile.h"

namespace glyphmill::cli {
namespace {

struct CountingFile {
  FILE* file = nullptr;
  bool reachedEnd = false;
  bool readPastEnd = false;
};

// stb_image refills its own buffer of this size; a read of any other size is
// a decoder asking for exactly the bytes it needs.
constexpr int kStbBufferSize = 128;

extern "C" int StbRead(void* user, char* data, int size) {
  auto* f = static_cast<CountingFile*>(user);
  if (f->reachedEnd) f->readPastEnd = true;
  const size_t got = std::fread(data, 1, size_t(size), f->file);
  if (got < size_t(size)) {
    f->reachedEnd = true;
    if (size != kStbBufferSize) f->readPastEnd = true;
  }
  return int(got);
}

extern "C" void StbSkip(void* user, int n) {
  auto* f = static_cast<CountingFile*>(user);
  std::fseek(f->file, n, SEEK_CUR);
}

extern "C" int StbEof(void* user) {
  auto* f = static_cast<CountingFile*>(user);
  return std::feof(f->file) || f->reachedEnd;
}

const stbi_io_callbacks kCallbacks = {StbRead, StbSkip, StbEof};

// Some stb_image versions hand back 16-bit PNM samples in the file's byte
// order (big-endian) instead of the machine's. Decoding one known sample
// tells which this one does.
bool StbSwaps16BitPnm() {
  static const bool swaps = [] {
    static const unsigned char pnm[] = {'P', '5', '\n', '1', ' ', '1', '\n', '6', '5', '5', '3', '5', '\n', 0x01, 0x02};
    int w = 0, h = 0, n = 0;
    stbi_us* v = stbi_load_16_from_memory(pnm, int(sizeof pnm), &w, &h, &n, 0);
    const bool swapped = v && v[0] == 0x0201;
    stbi_image_free(v);
    return swapped;
  }();
  return swaps;
}

class StbReader final : public ImageReader {
 public:
  bool Open(const std::string& path, std::string& error) {
    unsigned char magic = 0;
    CountingFile file;
    file.file = std::fopen(path.c_str(), "rb");
    if (!file.file) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    isPnm_ = std::fread(&magic, 1, 1, file.file) == 1 && magic == 'P';
    std::rewind(file.file);
    bool ok = Decode(file, error);
    std::fclose(file.file);
    return ok;
  }

  bool ReadRow(int32_t row, uint8_t* out) override {
    if (row < 0 || row >= layout_.rows) {
      error_ = "row " + std::to_string(row) + " is outside the image";
      return false;
    }
    const size_t rowBytes = size_t(layout_.columns) * size_t(Planes());
    std::memcpy(out, pixels_.data() + size_t(row) * rowBytes, rowBytes);
    return true;
  }

 private:
  bool Decode(CountingFile& file, std::string& error) {
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_callbacks(&kCallbacks, &file, &width, &height, &components)) {
      error = std::string("is not a readable image: ") + (stbi_failure_reason() ? stbi_failure_reason() : "unknown");
      return false;
    }
    layout_.columns = width;
    layout_.rows = height;
    layout_.format = "image";
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return true;  // refused by the caller

    std::rewind(file.file);
    file = CountingFile{file.file};
    const bool sixteen = stbi_is_16_bit_from_callbacks(&kCallbacks, &file) != 0;
    std::rewind(file.file);
    file = CountingFile{file.file};

    if (sixteen) {
      stbi_us* data = stbi_load_16_from_callbacks(&kCallbacks, &file, &width, &height, &components, 0);
      if (data) {
        const size_t samples = size_t(width) * size_t(height) * size_t(components);
        pixels_.resize(samples);
        const bool swap = isPnm_ && StbSwaps16BitPnm();
        for (size_t i = 0; i < samples; ++i) {
          const uint16_t v = swap ? uint16_t((data[i] >> 8) | (data[i] << 8)) : data[i];
          pixels_[i] = ReduceTo8Bits(v);
        }
        stbi_image_free(data);
      }
    } else {
      stbi_uc* data = stbi_load_from_callbacks(&kCallbacks, &file, &width, &height, &components, 0);
      if (data) {
        pixels_.assign(data, data + size_t(width) * size_t(height) * size_t(components));
        stbi_image_free(data);
      }
    }
    if (pixels_.empty()) {
      error = std::string("cannot be decoded: ") + (stbi_failure_reason() ? stbi_failure_reason() : "unknown");
      return false;
    }
    if (file.readPastEnd) {
      pixels_.clear();
      error = "is truncated: the image data ends early";
      return false;
    }
    layout_.bitsPerSample = sixteen ? 16 : 8;
    layout_.model = components <= 2 ? ColorModel::Gray : ColorModel::RGB;
    layout_.colorPlanes = components <= 2 ? 1 : 3;
    layout_.hasAlpha = components == 2 || components == 4;
    return true;
  }

  std::vector<uint8_t> pixels_;
  bool isPnm_ = false;
};

}  // namespace

std::unique_ptr<ImageReader> OpenStbFile(const std::string& path, std::string& error) {
  auto reader = std::make_unique<StbReader>();
  if (!reader->Open(path, error)) return nullptr;
  return reader;
}

}  // namespace glyphmill::cli
