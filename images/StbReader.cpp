// BMP and TGA through stb_image, and GIF (first frame), PNG or JPEG where
// their own libraries are missing; also the PSD composites the PSD reader
// hands over. Every format is decoded whole, when the file is opened.
//
// Before anything is decoded, the size the header declares is checked: at
// most kMaxFileSide rows and columns, at most kMaxDecodedBytes of decoder memory,
// and no more pixels than the file's bytes can encode at the format's
// densest packing.
//
// Several of stb_image's decoders read zeros past the end of a file without
// saying so. The reader here notes when the decoder asks for bytes after the
// file has run out, and then refuses the image as truncated.
#include "StbReader.h"

#include <stb_image.h>

#include <cstring>

namespace glyphmill::cli {
namespace {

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

// The formats OpenImageFile sends here; PSD files come through the PSD reader.
StbFormat FormatOf(const unsigned char* head, size_t n) {
  auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(head, magic, len) == 0; };
  if (starts("BM", 2)) return StbFormat::Bmp;
  if (starts("GIF8", 4)) return StbFormat::Gif;
  if (starts("\x89PNG", 4)) return StbFormat::Png;
  if (starts("\xFF\xD8\xFF", 3)) return StbFormat::Jpeg;
  return StbFormat::Tga;  // no signature; chosen by its extension
}

const char* FormatName(StbFormat format) {
  switch (format) {
    case StbFormat::Bmp: return "BMP";
    case StbFormat::Gif: return "GIF";
    case StbFormat::Psd: return "PSD";
    case StbFormat::Tga: return "TGA";
    case StbFormat::Png: return "PNG";
    case StbFormat::Jpeg: return "JPEG";
  }
  return "image";
}

std::string Reason() { return stbi_failure_reason() ? stbi_failure_reason() : "unknown"; }

}  // namespace

void Restart(CountingFile& file) {
  std::rewind(file.file);
  file.reachedEnd = false;
  file.readPastEnd = false;
}

// 1-bit rows for BMP (stb has no BMP RLE), a two-byte run of 128 for TGA and
// PSD, and for GIF 8 one-bit codes of at most 4096 pixels each. PNG and JPEG
// compress without a useful bound.
uint64_t MaxPixelsPerByte(StbFormat format) {
  switch (format) {
    case StbFormat::Bmp: return 8;
    case StbFormat::Tga:
    case StbFormat::Psd: return 64;
    case StbFormat::Gif: return 8 * 4096;
    case StbFormat::Png:
    case StbFormat::Jpeg: return 0;
  }
  return 0;
}

// GIF keeps a frame, a background and a history, PSD always decodes four
// planes, PNG and JPEG hold their decoded data beside the image.
uint64_t DecodedBytesPerPixel(StbFormat format, int components, bool sixteen) {
  if (format == StbFormat::Gif) return 9;
  const uint64_t planes = format == StbFormat::Psd ? 4u : uint64_t(components);
  uint64_t bytes = planes * (sixteen ? 4u : 1u);
  if (format == StbFormat::Png || format == StbFormat::Jpeg) bytes *= 2;
  return bytes;
}

void StbReader::StbFree::operator()(void* p) const { stbi_image_free(p); }

bool StbReader::Decode(FILE* file, uint64_t size, std::string& error) {
  CountingFile counting{file, size};
  unsigned char head[32] = {};
  const size_t got = std::fread(head, 1, sizeof head, counting.file);
  Restart(counting);
  return DecodeWithStb(counting, FormatOf(head, got), std::nullopt, error);
}

bool StbReader::DecodeWithStb(CountingFile& file, StbFormat format, const std::optional<KnownSamples>& known,
                              std::string& error) {
  layout_.format = FormatName(format);
  int width = 0, height = 0, components = 0;
  if (!stbi_info_from_callbacks(&kCallbacks, &file, &width, &height, &components)) {
    error = "is not a readable " + layout_.format + " file: " + Reason();
    return false;
  }
  Restart(file);
  // stb_image does not tell 16-bit PSD files as such, and would reduce
  // their samples by cutting off the low byte.
  const bool sixteen = known ? known->sixteenBit : stbi_is_16_bit_from_callbacks(&kCallbacks, &file) != 0;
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
  layout_.hasAlpha = components == 2 || (components == 4 && (!known || known->fourthPlaneIsAlpha));
  storedPlanes_ = size_t(components);
  return true;
}

void StbReader::Release() {
  decoded_.reset();
  reduced_.clear();
  pixels_ = nullptr;
}

std::unique_ptr<ImageReader> OpenStbFile(const std::string& path, std::string& error) {
  return OpenWith<StbReader>(path, error);
}

}  // namespace glyphmill::cli
