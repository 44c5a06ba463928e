// PNG through libspng, one row at a time (interlaced files decode whole,
// since their rows arrive in pass order, within kMaxDecodedBytes). Where the
// build has ISA-L, the rows of a non-interlaced file come from PngRowDecoder
// instead: the same bytes, inflated faster, every checksum checked. An
// interlaced file is checked by PngRowDecoder first (chunk CRCs, the zlib
// stream's Adler-32 and end), which libspng does not all do once it has the
// last pass. libspng still reads the header, palette and tRNS. Both
// libraries are loaded when the first PNG is read, not at every start.
#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"
#if defined(GLYPHMILL_HAVE_ISAL)
#include "images/PngRowDecoder.h"
#endif

namespace glyphmill::cli {
namespace {

// libspng (and zlib, which it brings), bound when the first PNG is read.
struct SpngFunctions : LibraryFunctions {
  SpngFunctions() : LibraryFunctions({"libspng.so.0", "libspng0"}) {}
  Function<decltype(&spng_get_ihdr)> getIhdr{this, "spng_get_ihdr"};
  Function<decltype(&spng_strerror)> errorText{this, "spng_strerror"};
  Function<decltype(&spng_get_trns)> getTrns{this, "spng_get_trns"};
  Function<decltype(&spng_get_plte)> getPlte{this, "spng_get_plte"};
  Function<decltype(&spng_decode_row)> decodeRow{this, "spng_decode_row"};
  Function<decltype(&spng_decoded_image_size)> decodedImageSize{this, "spng_decoded_image_size"};
  Function<decltype(&spng_decode_image)> decodeImage{this, "spng_decode_image"};
  Function<decltype(&spng_ctx_new)> ctxNew{this, "spng_ctx_new"};
  Function<decltype(&spng_set_chunk_limits)> setChunkLimits{this, "spng_set_chunk_limits"};
  Function<decltype(&spng_set_png_file)> setPngFile{this, "spng_set_png_file"};
  Function<decltype(&spng_ctx_free)> ctxFree{this, "spng_ctx_free"};
};

#if defined(GLYPHMILL_HAVE_ISAL)
// Below this much image data a thread's start costs more than it saves.
constexpr uint64_t kInflateAheadFrom = uint64_t(4) << 20;
#endif

class PngReader final : public ImageReader {
 public:
  ~PngReader() override { Close(); }

  bool Open(const std::string& path, std::string& error) {
    path_ = path;
    spng_ = LoadOnce<SpngFunctions>("PNG", error);
    if (!spng_) return false;
#if defined(GLYPHMILL_HAVE_ISAL)
    if (!PngRowDecoder::Load(error)) return false;
#endif
    if (!Start(error)) return false;
    spng_ihdr ihdr{};
    if (int rc = spng_->getIhdr(ctx_, &ihdr)) {
      error = std::string("is not a readable PNG file: ") + spng_->errorText(rc);
      return false;
    }
    colorType_ = ihdr.color_type;
    bitDepth_ = ihdr.bit_depth;
    interlaced_ = ihdr.interlace_method != 0;
#if defined(GLYPHMILL_HAVE_ISAL)
    fast_ = PngRowDecoder::Handles(
        PngHeader{ihdr.width, ihdr.height, ihdr.bit_depth, ihdr.color_type, ihdr.interlace_method});
#endif
    layout_.format = "PNG";
    layout_.rows = int32_t(ihdr.height > 0x7fffffffu ? 0x7fffffff : ihdr.height);
    layout_.columns = int32_t(ihdr.width > 0x7fffffffu ? 0x7fffffff : ihdr.width);
    layout_.bitsPerSample = bitDepth_;
    if (interlaced_ && !CheckInterlaced(ihdr, error)) return false;

    spng_trns trns{};
    hasTrns_ = spng_->getTrns(ctx_, &trns) == 0;
    trns_ = trns;
    // Each colour type: its model, its colour planes, whether alpha is
    // always there (else only with a tRNS chunk), its samples a pixel.
    struct ColourType {
      uint8_t type;
      ColorModel model;
      int colorPlanes;
      bool alpha;
      int samples;
    };
    static constexpr ColourType kColourTypes[] = {
        {SPNG_COLOR_TYPE_GRAYSCALE, ColorModel::Gray, 1, false, 1},
        {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, ColorModel::Gray, 1, true, 2},
        {SPNG_COLOR_TYPE_TRUECOLOR, ColorModel::RGB, 3, false, 3},
        {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, ColorModel::RGB, 3, true, 4},
        {SPNG_COLOR_TYPE_INDEXED, ColorModel::Indexed, 1, false, 1},
    };
    const ColourType* kind = nullptr;
    for (const ColourType& known : kColourTypes)
      if (known.type == colorType_) kind = &known;
    if (!kind) {
      error = "is a PNG file of an unknown colour type";
      return false;
    }
    layout_.model =
        kind->model == ColorModel::Gray && bitDepth_ == 1 && !kind->alpha ? ColorModel::Bitmap : kind->model;
    layout_.colorPlanes = kind->colorPlanes;
    layout_.hasAlpha = kind->alpha || hasTrns_;
    samplesPerPixel_ = kind->samples;
    if (kind->model == ColorModel::Indexed) {
      spng_plte plte{};
      if (int rc = spng_->getPlte(ctx_, &plte)) {
        error = std::string("is a palette PNG without a readable palette: ") + spng_->errorText(rc);
        return false;
      }
      layout_.palette.count = int(plte.n_entries);
      for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
        layout_.palette.red[i] = plte.entries[i].red;
        layout_.palette.green[i] = plte.entries[i].green;
        layout_.palette.blue[i] = plte.entries[i].blue;
      }
    }
    return true;
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    const uint8_t* raw = nullptr;
#if defined(GLYPHMILL_HAVE_ISAL)
    if (fast_) return ReadFastRow(row, out);
#endif
    if (interlaced_) {
      if (whole_.empty() && !DecodeWhole()) return false;
      raw = whole_.data() + size_t(row) * rawRowBytes_;
    } else {
      if (row < nextRow_) {
        std::string error;
        if (!Start(error) || !BeginRows()) {
          if (error_.empty()) error_ = error;
          return false;
        }
      }
      if (!decoding_ && !BeginRows()) return false;
      while (nextRow_ <= row) {
        int rc = spng_->decodeRow(ctx_, rowBuffer_.data(), rowBuffer_.size());
        bool lastRow = nextRow_ == layout_.rows - 1;
        if (rc != 0 && !(rc == SPNG_EOI && lastRow)) {
          error_ = "row " + std::to_string(nextRow_) + " cannot be decoded: " + spng_->errorText(rc);
          return false;
        }
        ++nextRow_;
      }
      raw = rowBuffer_.data();
    }
    Unpack(raw, out);
    return true;
  }

 private:
  // An interlaced file is decoded whole: its size within the limit, and
  // (with ISA-L) the whole file checked before a row is exported.
  bool CheckInterlaced(const spng_ihdr& ihdr, std::string& error) {
    if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > uint32_t(kMaxFileSide) ||
        ihdr.height > uint32_t(kMaxFileSide))
      return true;  // OpenImageFile refuses the size with its own message
    size_t imageBytes = 0;
    if (int rc = spng_->decodedImageSize(ctx_, SPNG_FMT_PNG, &imageBytes)) {
      error = std::string("is not a readable PNG file: ") + spng_->errorText(rc);
      return false;
    }
    if (!DecodeMemory().Add({imageBytes}).Check("is an interlaced PNG file, decoded whole, which", error)) return false;
#if defined(GLYPHMILL_HAVE_ISAL)
    FILE* file = std::fopen(path_.c_str(), "rb");
    if (!file) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    PngRowDecoder checker;
    std::string reason;
    const bool whole = checker.CheckFile(file, reason);
    std::fclose(file);
    if (!whole) {
      error = "is a damaged PNG file: " + reason;
      return false;
    }
#endif
    return true;
  }

#if defined(GLYPHMILL_HAVE_ISAL)
  bool ReadFastRow(int32_t row, uint8_t* out) {
    if (!decoder_ || uint32_t(row) < decoder_->NextRow()) {
      decoder_.reset();
      if (fastFile_) std::fclose(fastFile_);
      fastFile_ = std::fopen(path_.c_str(), "rb");
      if (!fastFile_) {
        error_ = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
      }
      // A large image is inflated on a thread of its own while this one
      // undoes the filters, where the process may add threads.
      PngRowOptions options;
      const uint64_t streamBytes =
          uint64_t(layout_.rows) *
          (uint64_t(layout_.columns) * uint64_t(samplesPerPixel_) * uint64_t(bitDepth_) / 8 + 1);
      options.inflateAhead = readerThreadsAllowed && streamBytes >= kInflateAheadFrom;
      decoder_ = std::make_unique<PngRowDecoder>(options);
      std::string error;
      if (!decoder_->Open(fastFile_, error)) {
        error_ = "the image data cannot be decoded: " + error;
        return false;
      }
      rowBuffer_.assign(decoder_->RowBytes(), 0);
    }
    // 8-bit rows without tRNS are the layout's own: the row asked for goes
    // straight to `out`.
    const bool direct = !hasTrns_ && bitDepth_ == 8;
    while (decoder_->NextRow() <= uint32_t(row)) {
      const uint32_t decoding = decoder_->NextRow();
      uint8_t* target = direct && decoding == uint32_t(row) ? out : rowBuffer_.data();
      std::string error;
      if (!decoder_->ReadRow(target, error)) {
        error_ = "row " + std::to_string(decoding) + " cannot be decoded: " + error;
        return false;
      }
      // The last row is kept only once the rest of the file checks out.
      if (decoding + 1 == uint32_t(layout_.rows) && !decoder_->Finish(error)) {
        error_ = "the file is damaged after its last row: " + error;
        return false;
      }
      if (target == out) return true;
    }
    Unpack(rowBuffer_.data(), out);
    return true;
  }
#endif

  bool Start(std::string& error) {
    Close();
    file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    ctx_ = spng_->ctxNew(0);
    if (!ctx_) {
      error = "cannot be read: out of memory";
      return false;
    }
    // Ancillary chunks of absurd size are refused rather than buffered.
    spng_->setChunkLimits(ctx_, 64u << 20, 64u << 20);
    spng_->setPngFile(ctx_, file_);
    decoding_ = false;
    nextRow_ = 0;
    return true;
  }

  bool BeginRows() {
    size_t imageBytes = 0;
    int rc = spng_->decodedImageSize(ctx_, SPNG_FMT_PNG, &imageBytes);
    if (rc == 0) {
      rawRowBytes_ = imageBytes / size_t(layout_.rows);
      rowBuffer_.assign(rawRowBytes_, 0);
      rc = spng_->decodeImage(ctx_, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    }
    if (rc != 0) {
      error_ = std::string("the image data cannot be decoded: ") + spng_->errorText(rc);
      return false;
    }
    decoding_ = true;
    return true;
  }

  bool DecodeWhole() {
    size_t imageBytes = 0;
    int rc = spng_->decodedImageSize(ctx_, SPNG_FMT_PNG, &imageBytes);
    if (rc == 0) {
      rawRowBytes_ = imageBytes / size_t(layout_.rows);
      whole_.assign(imageBytes, 0);
      rc = spng_->decodeImage(ctx_, whole_.data(), whole_.size(), SPNG_FMT_PNG, 0);
    }
    if (rc != 0) {
      whole_.clear();
      error_ = std::string("the image data cannot be decoded: ") + spng_->errorText(rc);
      return false;
    }
    return true;
  }

  // Raw PNG samples (host-endian for 16 bits, packed below 8) to the layout.
  void Unpack(const uint8_t* raw, uint8_t* out) const {
    const int32_t columns = layout_.columns;
    const int planesOut = Planes();
    const size_t samples = size_t(columns) * size_t(samplesPerPixel_);
    // The common cases: the PNG's own samples are the host's.
    if (!hasTrns_ && bitDepth_ == 8) {
      std::memcpy(out, raw, samples);
      return;
    }
    if (!hasTrns_ && bitDepth_ == 16) {
      for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        std::memcpy(&v, raw + i * 2, 2);
        out[i] = ReduceTo8Bits(v);
      }
      return;
    }
    for (int32_t x = 0; x < columns; ++x) {
      uint8_t* px = out + size_t(x) * size_t(planesOut);
      uint16_t sample[4] = {};
      for (int s = 0; s < samplesPerPixel_; ++s)
        sample[s] = RawSample(raw, size_t(x) * size_t(samplesPerPixel_) + size_t(s));
      if (colorType_ == SPNG_COLOR_TYPE_INDEXED) {
        px[0] = uint8_t(sample[0]);
        if (layout_.hasAlpha) px[1] = sample[0] < trns_.n_type3_entries ? trns_.type3_alpha[sample[0]] : 255;
        continue;
      }
      for (int s = 0; s < samplesPerPixel_; ++s) px[s] = To8Bits(sample[s]);
      if (hasTrns_ && colorType_ == SPNG_COLOR_TYPE_GRAYSCALE) {
        px[1] = sample[0] == trns_.gray ? 0 : 255;
      } else if (hasTrns_ && colorType_ == SPNG_COLOR_TYPE_TRUECOLOR) {
        px[3] = (sample[0] == trns_.red && sample[1] == trns_.green && sample[2] == trns_.blue) ? 0 : 255;
      }
    }
  }

  uint16_t RawSample(const uint8_t* raw, size_t index) const {
    switch (bitDepth_) {
      case 16: {
        uint16_t v;
        std::memcpy(&v, raw + index * 2, 2);
        return v;
      }
      case 8: return raw[index];
      default: {
        size_t bit = index * size_t(bitDepth_);
        unsigned shift = 8u - unsigned(bitDepth_) - unsigned(bit % 8);
        return uint16_t((unsigned(raw[bit / 8]) >> shift) & ((1u << bitDepth_) - 1u));
      }
    }
  }

  uint8_t To8Bits(uint16_t v) const {
    if (bitDepth_ == 16) return ReduceTo8Bits(v);
    if (bitDepth_ == 8) return uint8_t(v);
    return ScaleTo8Bits(v, bitDepth_);
  }

  void Close() {
#if defined(GLYPHMILL_HAVE_ISAL)
    decoder_.reset();
    if (fastFile_) std::fclose(fastFile_);
    fastFile_ = nullptr;
#endif
    if (ctx_) spng_->ctxFree(ctx_);
    ctx_ = nullptr;
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  std::string path_;
  const SpngFunctions* spng_ = nullptr;
  FILE* file_ = nullptr;
  spng_ctx* ctx_ = nullptr;
  int colorType_ = 0;
  int bitDepth_ = 8;
  int samplesPerPixel_ = 1;
  bool interlaced_ = false;
  bool hasTrns_ = false;
  spng_trns trns_{};
  bool decoding_ = false;
  int32_t nextRow_ = 0;
  size_t rawRowBytes_ = 0;
  std::vector<uint8_t> rowBuffer_;
  std::vector<uint8_t> whole_;
#if defined(GLYPHMILL_HAVE_ISAL)
  bool fast_ = false;
  FILE* fastFile_ = nullptr;
  std::unique_ptr<PngRowDecoder> decoder_;
#endif
};

}  // namespace

std::unique_ptr<ImageReader> OpenPngFile(const std::string& path, std::string& error) {
  return OpenWith<PngReader>(path, error);
}

}  // namespace glyphmill::cli
