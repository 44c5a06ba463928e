// BMP, TGA and PSD composites through stb_image, and GIF (first frame), PNG
// or JPEG where their own libraries are missing; binary PNM files and the
// run-length composites of 16-bit PSD files are read here. Every format is
// decoded whole, when the file is opened.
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
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ReaderSupport.h"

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
uint32_t BigEndian32(const unsigned char* b) { return BigEndian16(b) << 16 | BigEndian16(b + 2); }

// What the reader needs of a PSD file's header, read up to the image data.
struct PsdHeader {
  uint32_t channels = 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint32_t depth = 0;
  uint32_t compression = 0;  // 0 raw, 1 run-length (PackBits)
};

// Reads the fixed header, skips the colour mode data, image resources and
// layer sections by their lengths, and reads the compression of the image
// data, leaving `file` at the data. stb_image reads the composite of RGB
// PSD files only, and fills planes the file lacks with black: a file
// without channels, or with fewer than three, would come out black or tinted.
bool ReadPsdHeader(CountingFile& file, PsdHeader& psd, std::string& error) {
  unsigned char head[26];
  if (std::fread(head, 1, sizeof head, file.file) != sizeof head) {
    error = "is truncated: the PSD header ends early";
    return false;
  }
  const uint32_t version = BigEndian16(head + 4);
  if (version != 1) {
    error = version == 2 ? "is a large-document (PSB) file; glyphmill reads only PSD files of version 1"
                         : "is not a readable PSD file: its version is " + std::to_string(version) + ", not 1";
    return false;
  }
  psd.channels = BigEndian16(head + 12);
  psd.rows = BigEndian32(head + 14);
  psd.columns = BigEndian32(head + 18);
  psd.depth = BigEndian16(head + 22);
  const uint32_t mode = BigEndian16(head + 24);
  if (mode != 3) {
    static const char* const kModes[] = {"Bitmap", "Grayscale", "Indexed", "RGB", "CMYK",
                                         "mode 5", "mode 6", "Multichannel", "Duotone", "Lab"};
    const std::string name = mode < 10 ? kModes[mode] : "mode " + std::to_string(mode);
    error = "is a PSD file in " + name + " mode; glyphmill reads only RGB PSD files";
    return false;
  }
  if (psd.channels == 0) {
    error = "is a PSD file without channels: it holds no image";
    return false;
  }
  if (psd.channels < 3) {
    error = "is an RGB PSD file with only " + std::to_string(psd.channels) +
            (psd.channels == 1 ? " channel" : " channels") + "; red, green and blue need three";
    return false;
  }
  uint64_t at = sizeof head;
  for (const char* section : {"colour mode data", "image resources", "layer and mask information"}) {
    unsigned char length[4];
    if (std::fread(length, 1, 4, file.file) != 4) {
      error = "is truncated: the PSD file ends before its image data";
      return false;
    }
    at += 4;
    const uint64_t bytes = BigEndian32(length);
    if (bytes > file.size - at) {
      error = std::string("is damaged: its ") + section + " (" + std::to_string(bytes) +
              " bytes) runs past the end of the file";
      return false;
    }
    at += bytes;
    if (std::fseek(file.file, long(at), SEEK_SET) != 0) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
  }
  unsigned char compression[2];
  if (std::fread(compression, 1, 2, file.file) != 2) {
    error = "is truncated: the PSD file ends before its image data";
    return false;
  }
  psd.compression = BigEndian16(compression);
  return true;
}

// Unpacks one PackBits row of `in` into exactly `out.size()` bytes; false
// when the row's bytes do not make exactly that.
bool UnpackBitsRow(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  size_t from = 0, to = 0;
  while (from < in.size()) {
    const uint8_t header = in[from++];
    if (header == 128) continue;  // no-op
    if (header < 128) {
      const size_t n = size_t(header) + 1;
      if (n > in.size() - from || n > out.size() - to) return false;
      std::memcpy(out.data() + to, in.data() + from, n);
      from += n;
      to += n;
    } else {
      const size_t n = 257 - size_t(header);
      if (from == in.size() || n > out.size() - to) return false;
      std::memset(out.data() + to, in[from++], n);
      to += n;
    }
  }
  return to == out.size();
}

// PNM header numbers stop growing here, above any the checks accept.
constexpr uint32_t kPnmNumberTooLarge = 99999;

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

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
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
  static uint64_t BytesLeft(const CountingFile& file) {
    const long at = std::ftell(file.file);
    return at >= 0 && uint64_t(at) <= file.size ? file.size - uint64_t(at) : 0;
  }

  static std::string Reason() {
    return stbi_failure_reason() ? stbi_failure_reason() : "unknown";
  }

  bool Decode(CountingFile& file, std::string& error) {
    unsigned char head[32] = {};
    const size_t got = std::fread(head, 1, sizeof head, file.file);
    Restart(file);
    const StbFormat format = FormatOf(head, got);
    layout_.format = FormatName(format);
    if (format == StbFormat::Pnm) return DecodePnm(file, head[1] == '6' ? 3 : 1, error);
    PsdHeader psd;
    if (format == StbFormat::Psd) {
      if (!ReadPsdHeader(file, psd, error)) return false;
      // stb_image unpacks the runs of 16-bit files as 8-bit samples.
      if (psd.depth == 16 && psd.compression == 1) return DecodeRunLength16BitPsd(file, psd, error);
      Restart(file);
    }

    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_callbacks(&kCallbacks, &file, &width, &height, &components)) {
      error = "is not a readable " + layout_.format + " file: " + Reason();
      return false;
    }
    Restart(file);
    // stb_image does not tell 16-bit PSD files as such, and would reduce
    // their samples by cutting off the low byte.
    const bool sixteen =
        format == StbFormat::Psd ? psd.depth == 16 : stbi_is_16_bit_from_callbacks(&kCallbacks, &file) != 0;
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
        const stbi_us* in = data.get();
        for (size_t i = 0; i < samples; ++i) reduced_[i] = ReduceTo8Bits(in[i]);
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
    layout_.hasAlpha = components == 2 || (components == 4 && (format != StbFormat::Psd || psd.channels >= 4));
    storedPlanes_ = size_t(components);
    return true;
  }

  // P5 and P6 are read here rather than by stb_image, which neither scales
  // samples by the maxval nor reads comments as netpbm does. Samples become
  // v * 255 / maxval, rounded; two bytes, most significant first, when the
  // maxval is above 255.
  bool DecodePnm(CountingFile& file, size_t planes, std::string& error) {
    uint32_t fields[3] = {};
    if (!ReadPnmHeader(file.file, fields, error)) return false;
    const uint32_t columns = fields[0], rows = fields[1], maxval = fields[2];
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    if (!CheckDeclaredSize(columns, rows, planes * (sampleBytes + 1), file.size, MaxPixelsPerByte(StbFormat::Pnm),
                           error))
      return false;
    const size_t samples = size_t(columns) * rows * planes;
    std::vector<uint8_t> raster;
    if (samples * sampleBytes > BytesLeft(file)) {
      error = "is truncated: the image data ends early";
      return false;
    }
    raster.resize(samples * sampleBytes);
    if (std::fread(raster.data(), 1, raster.size(), file.file) != raster.size()) {
      error = "is truncated: the image data ends early";
      return false;
    }
    reduced_.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
      const uint32_t v = sampleBytes == 2 ? BigEndian16(&raster[2 * i]) : raster[i];
      if (v > maxval) {
        reduced_.clear();
        error = "is damaged: it holds a sample of " + std::to_string(v) + " above its maxval of " +
                std::to_string(maxval);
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

  // The composite of a 16-bit run-length PSD: after the compression, a
  // 2-byte count for each row of each channel, then the channels one after
  // the other, each row packed on its own. The first four channels make
  // four planes (red, green, blue, alpha; an opaque alpha for three
  // channels), as stb_image gives the other PSD files.
  bool DecodeRunLength16BitPsd(CountingFile& file, const PsdHeader& psd, std::string& error) {
    if (!CheckDeclaredSize(psd.columns, psd.rows, DecodedBytesPerPixel(StbFormat::Psd, 4, true), file.size,
                           MaxPixelsPerByte(StbFormat::Psd), error))
      return false;
    const size_t rows = psd.rows, columns = psd.columns;
    std::vector<uint8_t> counts;
    if (size_t(psd.channels) * rows * 2 <= BytesLeft(file)) counts.resize(size_t(psd.channels) * rows * 2);
    if (counts.empty() || std::fread(counts.data(), 1, counts.size(), file.file) != counts.size()) {
      error = "is truncated: the PSD file ends in its row lengths";
      return false;
    }
    std::vector<uint16_t> planes(rows * columns * 4, 65535);
    std::vector<uint8_t> packed, row(columns * 2);
    for (size_t channel = 0; channel < std::min<size_t>(psd.channels, 4); ++channel) {
      for (size_t y = 0; y < rows; ++y) {
        packed.resize(BigEndian16(&counts[(channel * rows + y) * 2]));
        if (std::fread(packed.data(), 1, packed.size(), file.file) != packed.size()) {
          Release();
          error = "is truncated: the image data ends early";
          return false;
        }
        if (!UnpackBitsRow(packed, row)) {
          Release();
          error = "is damaged: the run-length data of channel " + std::to_string(channel + 1) + ", row " +
                  std::to_string(y + 1) + " does not make a row of " + std::to_string(columns) + " samples";
          return false;
        }
        uint16_t* out = &planes[y * columns * 4 + channel];
        for (size_t x = 0; x < columns; ++x) out[x * 4] = uint16_t(BigEndian16(&row[x * 2]));
      }
    }
    // The composite of a file with alpha is matted with white; the matte is
    // taken out as stb_image does for the other PSD files.
    if (psd.channels >= 4) {
      for (size_t i = 0; i < planes.size(); i += 4) {
        const uint16_t alpha = planes[i + 3];
        if (alpha == 0 || alpha == 65535) continue;
        const float ra = 65535.0f / alpha;
        const float matte = 65535.0f * (1 - ra);
        for (size_t c = 0; c < 3; ++c) planes[i + c] = uint16_t(std::clamp(planes[i + c] * ra + matte, 0.0f, 65535.0f));
      }
    }
    reduced_.resize(planes.size());
    for (size_t i = 0; i < planes.size(); ++i) reduced_[i] = ReduceTo8Bits(planes[i]);
    pixels_ = reduced_.data();
    layout_.columns = int32_t(columns);
    layout_.rows = int32_t(rows);
    layout_.bitsPerSample = 16;
    layout_.model = ColorModel::RGB;
    layout_.colorPlanes = 3;
    layout_.hasAlpha = psd.channels >= 4;
    storedPlanes_ = 4;
    return true;
  }

  void Release() {
    decoded_.reset();
    reduced_.clear();
    pixels_ = nullptr;
  }

  std::unique_ptr<stbi_uc, StbFree> decoded_;  // 8-bit files: stb_image's own buffer
  std::vector<uint8_t> reduced_;               // files read here or with 16-bit samples: 8-bit samples
  const uint8_t* pixels_ = nullptr;
  size_t storedPlanes_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> OpenStbFile(const std::string& path, std::string& error) {
  return OpenWith<StbReader>(path, error);
}

}  // namespace glyphmill::cli
