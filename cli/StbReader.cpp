// BMP, TGA, PSD composites and PNM through stb_image, and GIF (first frame),
// PNG or JPEG where their own libraries are missing. stb_image decodes whole,
// so the image is decoded when the file is opened.
//
// Before anything is decoded, the size the header declares is checked: at
// most 32767 rows and columns, at most kMaxDecodedBytes of decoder memory,
// and no more pixels than the file's bytes can encode at the format's
// densest packing.
//
// Several of stb_image's decoders read zeros past the end of a file without
// saying so. The reader here notes when the decoder asks for bytes after the
// file has run out, and then refuses the image as truncated.
#include <stb_image.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageFile.h"

namespace glyphmill::cli {
namespace {

struct CountingFile {
  FILE* file = nullptr;
  uint64_t size = 0;
  bool reachedEnd = false;
  bool readPastEnd = false;
};

// Starts the file over for another pass of stb_image.
void Restart(CountingFile& file) {
  std::rewind(file.file);
  file.reachedEnd = false;
  file.readPastEnd = false;
}

// stb_image refills its own buffer of this size; a read of any other size is
// a decoder asking for exactly the bytes it needs.
constexpr int kStbBufferSize = 128;

extern "C" int StbRead(void* user, char* data, int size) {
  auto* f = static_cast<CountingFile*>(user);
  if (f->reachedEnd) f->readPastEnd = true;
  const size_t got = std::fread(data, 1, size_t(size), f->file);
  if (got < size_t(size)) {
    f->reachedEnd = true;
    // A refill that finds nothing at all is a decoder wanting a byte that
    // is not there (the file ended just at a buffer's end).
    if (size != kStbBufferSize || got == 0) f->readPastEnd = true;
  }
  return int(got);
}

extern "C" void StbSkip(void* user, int n) {
  auto* f = static_cast<CountingFile*>(user);
  std::fseek(f->file, n, SEEK_CUR);
  // A skip over the end (data placed past it) leaves nothing to read: any
  // read after it is past the end.
  const long at = std::ftell(f->file);
  if (at < 0 || uint64_t(at) >= f->size) f->reachedEnd = true;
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

enum class StbFormat { Bmp, Gif, Psd, Pnm, Tga, Png, Jpeg };

StbFormat FormatOf(const unsigned char* head, size_t n) {
  auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(head, magic, len) == 0; };
  if (starts("BM", 2)) return StbFormat::Bmp;
  if (starts("GIF8", 4)) return StbFormat::Gif;
  if (starts("8BPS", 4)) return StbFormat::Psd;
  if (starts("\x89PNG", 4)) return StbFormat::Png;
  if (starts("\xFF\xD8\xFF", 3)) return StbFormat::Jpeg;
  if (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return StbFormat::Pnm;
  return StbFormat::Tga;  // no signature; chosen by its extension
}

const char* FormatName(StbFormat format) {
  switch (format) {
    case StbFormat::Bmp: return "BMP";
    case StbFormat::Gif: return "GIF";
    case StbFormat::Psd: return "PSD";
    case StbFormat::Pnm: return "PNM";
    case StbFormat::Tga: return "TGA";
    case StbFormat::Png: return "PNG";
    case StbFormat::Jpeg: return "JPEG";
  }
  return "image";
}

// Pixels one byte of the file can encode at most: 1-bit rows for BMP (stb
// has no BMP RLE), 8-bit samples for PNM, a two-byte run of 128 for TGA and
// PSD, and for GIF 8 one-bit codes of at most 4096 pixels each. PNG and
// JPEG compress without a useful bound.
uint64_t MaxPixelsPerByte(StbFormat format) {
  switch (format) {
    case StbFormat::Bmp: return 8;
    case StbFormat::Pnm: return 1;
    case StbFormat::Tga:
    case StbFormat::Psd: return 64;
    case StbFormat::Gif: return 8 * 4096;
    case StbFormat::Png:
    case StbFormat::Jpeg: return 0;
  }
  return 0;
}

// stb_image's buffers for a pixel at their largest, and the reader's 8-bit
// copy of 16-bit samples: GIF keeps a frame, a background and a history,
// PSD always decodes four planes, PNG and JPEG hold their decoded data
// beside the image.
uint64_t DecodedBytesPerPixel(StbFormat format, int components, bool sixteen) {
  if (format == StbFormat::Gif) return 9;
  const uint64_t planes = format == StbFormat::Psd ? 4u : uint64_t(components);
  uint64_t bytes = planes * (sixteen ? 4u : 1u);
  if (format == StbFormat::Png || format == StbFormat::Jpeg) bytes *= 2;
  return bytes;
}

uint32_t BigEndian16(const unsigned char* b) { return uint32_t(b[0]) << 8 | b[1]; }

// stb_image reads the composite of RGB PSD files only, and fills planes the
// file lacks with black: a file without channels, or with fewer than three,
// would come out black or tinted.
bool CheckPsdHeader(const unsigned char* head, size_t n, std::string& error) {
  if (n < 26) {
    error = "is truncated: the PSD header ends early";
    return false;
  }
  const uint32_t channels = BigEndian16(head + 12);
  const uint32_t mode = BigEndian16(head + 24);
  if (mode != 3) {
    static const char* const kModes[] = {"Bitmap", "Grayscale", "Indexed", "RGB", "CMYK",
                                         "mode 5", "mode 6", "Multichannel", "Duotone", "Lab"};
    const std::string name = mode < 10 ? kModes[mode] : "mode " + std::to_string(mode);
    error = "is a PSD file in " + name + " mode; glyphmill reads only RGB PSD files";
    return false;
  }
  if (channels == 0) {
    error = "is a PSD file without channels: it holds no image";
    return false;
  }
  if (channels < 3) {
    error = "is an RGB PSD file with only " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
            "; red, green and blue need three";
    return false;
  }
  return true;
}

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

class StbReader final : public ImageReader {
 public:
  bool Open(const std::string& path, std::string& error) {
    CountingFile file;
    file.file = std::fopen(path.c_str(), "rb");
    if (!file.file) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    bool ok = false;
    if (std::fseek(file.file, 0, SEEK_END) == 0) {
      const long size = std::ftell(file.file);
      file.size = size > 0 ? uint64_t(size) : 0;
      std::rewind(file.file);
      ok = Decode(file, error);
    } else {
      error = std::string("cannot be read: ") + std::strerror(errno);
    }
    std::fclose(file.file);
    return ok;
  }

  bool ReadRow(int32_t row, uint8_t* out) override {
    if (!RowInImage(row)) return false;
    const size_t columns = size_t(layout_.columns);
    const size_t planes = size_t(Planes());
    const uint8_t* in = pixels_ + size_t(row) * columns * storedPlanes_;
    if (storedPlanes_ == planes) {
      std::memcpy(out, in, columns * planes);
      return true;
    }
    // Planes stb_image made up (the opaque alpha of a three-channel PSD) are left out.
    for (size_t x = 0; x < columns; ++x) std::memcpy(out + x * planes, in + x * storedPlanes_, planes);
    return true;
  }

 private:
  static std::string Reason() {
    return stbi_failure_reason() ? stbi_failure_reason() : "unknown";
  }

  bool Decode(CountingFile& file, std::string& error) {
    unsigned char head[32] = {};
    const size_t got = std::fread(head, 1, sizeof head, file.file);
    Restart(file);
    const StbFormat format = FormatOf(head, got);
    layout_.format = FormatName(format);
    if (format == StbFormat::Psd && !CheckPsdHeader(head, got, error)) return false;
    const uint32_t psdChannels = format == StbFormat::Psd ? BigEndian16(head + 12) : 0;

    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_callbacks(&kCallbacks, &file, &width, &height, &components)) {
      error = "is not a readable " + layout_.format + " file: " + Reason();
      return false;
    }
    Restart(file);
    const bool sixteen = stbi_is_16_bit_from_callbacks(&kCallbacks, &file) != 0;
    Restart(file);
    if (!CheckDeclaredSize(width, height, DecodedBytesPerPixel(format, components, sixteen), file.size,
                           MaxPixelsPerByte(format), error))
      return false;

    if (sixteen) {
      std::unique_ptr<stbi_us, StbFree> data(
          stbi_load_16_from_callbacks(&kCallbacks, &file, &width, &height, &components, 0));
      if (data) {
        const size_t samples = size_t(width) * size_t(height) * size_t(components);
        reduced_.resize(samples);
        const bool swap = format == StbFormat::Pnm && StbSwaps16BitPnm();
        const stbi_us* in = data.get();
        for (size_t i = 0; i < samples; ++i) {
          const uint16_t v = swap ? uint16_t((in[i] >> 8) | (in[i] << 8)) : in[i];
          reduced_[i] = ReduceTo8Bits(v);
        }
        pixels_ = reduced_.data();
      }
    } else {
      decoded_.reset(stbi_load_from_callbacks(&kCallbacks, &file, &width, &height, &components, 0));
      pixels_ = decoded_.get();
    }
    if (!pixels_) {
      error = "cannot be decoded: " + Reason();
      return false;
    }
    if (file.readPastEnd) {
      Release();
      error = "is truncated: the image data ends early";
      return false;
    }
    layout_.columns = width;
    layout_.rows = height;
    layout_.bitsPerSample = sixteen ? 16 : 8;
    layout_.model = components <= 2 ? ColorModel::Gray : ColorModel::RGB;
    layout_.colorPlanes = components <= 2 ? 1 : 3;
    // A PSD composite always comes as four planes; the fourth is alpha only
    // when the file has a fourth channel.
    layout_.hasAlpha = components == 2 || (components == 4 && (format != StbFormat::Psd || psdChannels >= 4));
    storedPlanes_ = size_t(components);
    return true;
  }

  void Release() {
    decoded_.reset();
    reduced_.clear();
    pixels_ = nullptr;
  }

  std::unique_ptr<stbi_uc, StbFree> decoded_;  // 8-bit files: stb_image's own buffer
  std::vector<uint8_t> reduced_;               // 16-bit files: reduced to 8 bits
  const uint8_t* pixels_ = nullptr;
  size_t storedPlanes_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> OpenStbFile(const std::string& path, std::string& error) {
  return OpenWith<StbReader>(path, error);
}

}  // namespace glyphmill::cli
