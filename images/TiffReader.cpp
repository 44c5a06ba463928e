// TIFF through libtiff, loaded when the first TIFF file is read: linked, it
// and the six libraries it brings (zstd, lzma, Lerc, jbig, deflate, webp)
// would be loaded and bound at every start of the command. Strip images with
// interleaved samples are read one scanline at a time; images with separate
// planes one strip per plane, and tiled images one row of tiles, so memory
// follows the strip or tile height. Photometric kinds without a direct
// reading here (YCbCr other than JPEG, LogLuv, ...) go through libtiff's
// RGBA reader, which decodes them whole.
//
// What each way of reading holds (the strips of every plane, a row of tiles
// and a tile, the whole RGBA image) is added up from the header and checked
// against kMaxDecodedBytes before anything is allocated; libtiff's own
// allocations are held to the same limit where it allows one.
#include <tiffio.h>
#include <tiffvers.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

// libtiff's functions, bound when the first TIFF file is read.
struct TiffFunctions : LibraryFunctions {
  TiffFunctions() : LibraryFunctions({"libtiff.so.6", "libtiff6"}) {}
  Function<decltype(&TIFFSetErrorHandler)> setErrorHandler{this, "TIFFSetErrorHandler"};
  Function<decltype(&TIFFSetWarningHandler)> setWarningHandler{this, "TIFFSetWarningHandler"};
#if TIFFLIB_VERSION >= 20221213  // 4.5.0
  Function<decltype(&TIFFOpenOptionsAlloc)> openOptionsAlloc{this, "TIFFOpenOptionsAlloc"};
  Function<decltype(&TIFFOpenOptionsSetMaxSingleMemAlloc)> openOptionsSetMaxSingleMemAlloc{
      this, "TIFFOpenOptionsSetMaxSingleMemAlloc"};
  Function<decltype(&TIFFOpenExt)> openExt{this, "TIFFOpenExt"};
  Function<decltype(&TIFFOpenOptionsFree)> openOptionsFree{this, "TIFFOpenOptionsFree"};
#else
  Function<decltype(&TIFFOpen)> open{this, "TIFFOpen"};
#endif
  Function<decltype(&TIFFClose)> close{this, "TIFFClose"};
  Function<decltype(&TIFFGetField)> getField{this, "TIFFGetField"};
  Function<decltype(&TIFFGetFieldDefaulted)> getFieldDefaulted{this, "TIFFGetFieldDefaulted"};
  Function<decltype(&TIFFSetField)> setField{this, "TIFFSetField"};
  Function<decltype(&TIFFIsTiled)> isTiled{this, "TIFFIsTiled"};
  Function<decltype(&TIFFTileSize)> tileSize{this, "TIFFTileSize"};
  Function<decltype(&TIFFTileSize64)> tileSize64{this, "TIFFTileSize64"};
  Function<decltype(&TIFFScanlineSize64)> scanlineSize64{this, "TIFFScanlineSize64"};
  Function<decltype(&TIFFComputeStrip)> computeStrip{this, "TIFFComputeStrip"};
  Function<decltype(&TIFFReadScanline)> readScanline{this, "TIFFReadScanline"};
  Function<decltype(&TIFFReadEncodedStrip)> readEncodedStrip{this, "TIFFReadEncodedStrip"};
  Function<decltype(&TIFFReadTile)> readTile{this, "TIFFReadTile"};
  Function<decltype(&TIFFRGBAImageOK)> rgbaImageOk{this, "TIFFRGBAImageOK"};
  Function<decltype(&TIFFReadRGBAImageOriented)> readRgbaImageOriented{this, "TIFFReadRGBAImageOriented"};
};

std::string& LastTiffError() {
  static std::string message;
  return message;
}

extern "C" void CaptureTiffError(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  LastTiffError() = module && *module ? std::string(module) + ": " + text : std::string(text);
}

extern "C" void IgnoreTiffWarning(const char*, const char*, va_list) {}

void InstallTiffHandlers(const TiffFunctions* tiff) {
  static bool installed = false;
  if (installed) return;
  tiff->setErrorHandler(CaptureTiffError);
  tiff->setWarningHandler(IgnoreTiffWarning);
  installed = true;
}

// libtiff's own buffers (strips and tiles it decodes, the RGBA reader's) are
// held to the decode limit too, where this libtiff lets a limit be set.
TIFF* OpenTiff(const TiffFunctions* tiff, const std::string& path) {
#if TIFFLIB_VERSION >= 20221213  // 4.5.0
  TIFFOpenOptions* options = tiff->openOptionsAlloc();
  if (!options) return nullptr;
  tiff->openOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxDecodedBytes));
  TIFF* tif = tiff->openExt(path.c_str(), "r", options);
  tiff->openOptionsFree(options);
  return tif;
#else
  return tiff->open(path.c_str(), "r");
#endif
}

enum class Access { Scanlines, PlaneStrips, Tiles, Rgba };

class TiffReader final : public ImageReader {
 public:
  ~TiffReader() override {
    if (tif_) tiff_->close(tif_);
  }

  bool Open(const std::string& path, std::string& error) {
    tiff_ = LoadOnce<TiffFunctions>("TIFF", error);
    if (!tiff_) return false;
    InstallTiffHandlers(tiff_);
    LastTiffError().clear();
    tif_ = OpenTiff(tiff_, path);
    if (!tif_) {
      error = "is not a readable TIFF file: " + LastTiffError();
      return false;
    }
    tiff_->getField(tif_, TIFFTAG_IMAGEWIDTH, &width_);
    tiff_->getField(tif_, TIFFTAG_IMAGELENGTH, &height_);
    layout_.format = "TIFF";
    layout_.columns = int32_t(width_ > 0x7fffffffu ? 0x7fffffff : width_);
    layout_.rows = int32_t(height_ > 0x7fffffffu ? 0x7fffffff : height_);
    if (layout_.rows <= 0 || layout_.columns <= 0 || layout_.rows > kMaxFileSide || layout_.columns > kMaxFileSide) {
      return true;  // the caller refuses the size with its own message
    }
    SampleTags tags;
    if (!ReadSampleTags(tags, error)) return false;
    bool direct = false;
    if (!TakeColorModel(tags, direct, error)) return false;
    return direct ? PlanDirectAccess(error) : PlanRgbaAccess(error);
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    LastTiffError().clear();
    bool ok = false;
    switch (access_) {
      case Access::Scanlines: ok = tiff_->readScanline(tif_, rawRow_.data(), uint32_t(row), 0) >= 0; break;
      case Access::PlaneStrips:
      case Access::Tiles: ok = LoadChunk(row) && AssembleRow(row); break;
      case Access::Rgba: return ReadRgbaRow(row, out);
    }
    if (!ok) {
      error_ = "row " + std::to_string(row) + " cannot be decoded" +
               (LastTiffError().empty() ? std::string() : ": " + LastTiffError());
      return false;
    }
    ConvertRow(out);
    return true;
  }

 private:
  // The tags that say how the samples are to be read, beyond the members'.
  struct SampleTags {
    uint16_t extraCount = 0, inkSet = INKSET_CMYK, compression = 0;
    int colorSamples = 0;
  };

  // The samples' size, count and kind, refused where glyphmill cannot read
  // them; the orientation and the alpha plane.
  bool ReadSampleTags(SampleTags& tags, std::string& error) {
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t* extraTypes = nullptr;
    tiff_->getFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits_);
    tiff_->getFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel_);
    tiff_->getFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar_);
    tiff_->getFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    tiff_->getFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &tags.extraCount, &extraTypes);
    tiff_->getFieldDefaulted(tif_, TIFFTAG_INKSET, &tags.inkSet);
    tiff_->getFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &tags.compression);
    if (!tiff_->getField(tif_, TIFFTAG_PHOTOMETRIC, &photometric_)) {
      error = "is a TIFF file without a photometric interpretation";
      return false;
    }
    if (sampleFormat == SAMPLEFORMAT_IEEEFP || bits_ > 16) {
      error = "is a TIFF file with " + std::to_string(bits_) +
              "-bit or floating-point samples; glyphmill reads 1 to 16-bit integer samples";
      return false;
    }
    if (samplesPerPixel_ == 0 || tags.extraCount >= samplesPerPixel_) {
      error = "is a TIFF file with an invalid sample count";
      return false;
    }
    if (samplesPerPixel_ - tags.extraCount + (tags.extraCount > 0 ? 1 : 0) > kMaxImageSide) {
      error = "is a TIFF file with " + std::to_string(samplesPerPixel_) +
              " samples a pixel; the host's interface carries at most " + std::to_string(kMaxImageSide) + " planes";
      return false;
    }
    tags.colorSamples = samplesPerPixel_ - tags.extraCount;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    tiff_->getFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    layout_.orientation = orientation >= 1 && orientation <= 8 ? int(orientation) : 1;
    layout_.hasAlpha = tags.extraCount > 0;
    layout_.bitsPerSample = bits_;
    return true;
  }

  // The colour model of the photometric interpretation, and whether its
  // samples are read `direct`ly (else through libtiff's RGBA reader).
  bool TakeColorModel(const SampleTags& tags, bool& direct, std::string& error) {
    const int colorSamples = tags.colorSamples;
    const bool byteSamples = bits_ == 8 || bits_ == 16;
    direct = byteSamples || bits_ == 1 || bits_ == 2 || bits_ == 4;
    layout_.colorPlanes = colorSamples;
    switch (photometric_) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK:
        layout_.model =
            colorSamples == 1 ? (bits_ == 1 ? ColorModel::Bitmap : ColorModel::Gray) : ColorModel::Multichannel;
        break;
      case PHOTOMETRIC_RGB: layout_.model = colorSamples == 3 ? ColorModel::RGB : ColorModel::Multichannel; break;
      case PHOTOMETRIC_PALETTE:
        if (!TakePalette(colorSamples, error)) return false;
        break;
      case PHOTOMETRIC_SEPARATED:
        layout_.model = (tags.inkSet == INKSET_CMYK && colorSamples == 4) ? ColorModel::CMYK : ColorModel::Multichannel;
        break;
      case PHOTOMETRIC_CIELAB:
      case PHOTOMETRIC_ICCLAB:
        layout_.model = colorSamples == 3 ? ColorModel::Lab : ColorModel::Multichannel;
        direct = byteSamples;
        break;
      case PHOTOMETRIC_YCBCR:
        if (tags.compression == COMPRESSION_JPEG && bits_ == 8 && colorSamples == 3) {
          // The JPEG codec hands back RGB samples.
          tiff_->setField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
          layout_.model = ColorModel::RGB;
        } else {
          direct = false;
        }
        break;
      default: direct = false; break;
    }
    // Packed samples below 8 bits are read only as a single interleaved plane.
    if (direct && !byteSamples && (samplesPerPixel_ != 1 || tiff_->isTiled(tif_))) direct = false;
    return true;
  }

  bool TakePalette(int colorSamples, std::string& error) {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (colorSamples != 1 || bits_ > 8 || !tiff_->getField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue)) {
      error = "is a palette TIFF file without a usable colour map";
      return false;
    }
    layout_.model = ColorModel::Indexed;
    layout_.colorPlanes = 1;
    layout_.palette.count = 1 << bits_;
    for (int i = 0; i < layout_.palette.count; ++i) {
      layout_.palette.red[size_t(i)] = uint8_t(red[i] >> 8);
      layout_.palette.green[size_t(i)] = uint8_t(green[i] >> 8);
      layout_.palette.blue[size_t(i)] = uint8_t(blue[i] >> 8);
    }
    return true;
  }

  // Whole, through libtiff's RGBA reader.
  bool PlanRgbaAccess(std::string& error) {
    char message[1024] = {};
    if (!tiff_->rgbaImageOk(tif_, message)) {
      error = std::string("is a TIFF file glyphmill cannot read: ") + message;
      return false;
    }
    access_ = Access::Rgba;
    layout_.model = ColorModel::RGB;
    layout_.colorPlanes = 3;
    layout_.bitsPerSample = 8;
    // libtiff's RGBA reader decodes the whole image into 32-bit pixels.
    return DecodeMemory()
        .Add({height_, width_, 4})
        .Check("is a TIFF file read whole through libtiff's RGBA reader, which", error);
  }

  // By scanlines, by strips of each plane or by rows of tiles, as the file
  // is laid out; what each holds is checked against the decode limit.
  bool PlanDirectAccess(std::string& error) {
    // The file's samples of one row, interleaved.
    const uint64_t rowBytes = uint64_t(width_) * samplesPerPixel_ * (bits_ / 8u);
    const bool separate = planar_ == PLANARCONFIG_SEPARATE;
    const uint64_t planeCount = separate ? samplesPerPixel_ : 1u;
    const uint64_t planeRowBytes = uint64_t(width_) * (separate ? 1u : samplesPerPixel_) * (bits_ / 8u);
    DecodeMemory memory;
    std::string what;
    if (tiff_->isTiled(tif_)) {
      access_ = Access::Tiles;
      tiff_->getField(tif_, TIFFTAG_TILEWIDTH, &tileWidth_);
      tiff_->getField(tif_, TIFFTAG_TILELENGTH, &chunkRows_);
      if (tileWidth_ == 0 || chunkRows_ == 0) {
        error = "is a tiled TIFF file without a tile size";
        return false;
      }
      // A row of tiles of every plane, one tile as libtiff decodes it, a row.
      memory.Add({planeCount, chunkRows_, planeRowBytes}).Add({uint64_t(tiff_->tileSize64(tif_))}).Add({rowBytes});
      what = "is a TIFF file whose tiles (" + std::to_string(tileWidth_) + " x " + std::to_string(chunkRows_) + ")";
    } else if (separate && samplesPerPixel_ > 1) {
      access_ = Access::PlaneStrips;
      tiff_->getFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &chunkRows_);
      if (chunkRows_ == 0 || chunkRows_ > height_) chunkRows_ = height_;
      // A strip of every plane, and a row.
      memory.Add({planeCount, chunkRows_, planeRowBytes}).Add({rowBytes});
      what = "is a TIFF file whose strips of " + std::to_string(chunkRows_) + " rows, one for each of its " +
             std::to_string(samplesPerPixel_) + " planes,";
    } else {
      access_ = Access::Scanlines;
      const int64_t size = int64_t(tiff_->scanlineSize64(tif_));
      if (size <= 0) {
        error = "is a TIFF file with an invalid row size: " + LastTiffError();
        return false;
      }
      memory.Add({uint64_t(size)});
      what = "is a TIFF file whose rows";
    }
    if (!memory.Check(what, error)) return false;
    rawRow_.assign(access_ == Access::Scanlines ? size_t(tiff_->scanlineSize64(tif_)) : size_t(rowBytes), 0);
    return true;
  }

  // Reads the strips (one per plane) or the row of tiles that hold `row`.
  bool LoadChunk(int32_t row) {
    const uint32_t top = uint32_t(row) / chunkRows_ * chunkRows_;
    if (chunkTop_ == int64_t(top)) return true;
    chunkTop_ = -1;
    const bool separate = planar_ == PLANARCONFIG_SEPARATE;
    const size_t planeCount = separate ? samplesPerPixel_ : 1u;
    const size_t samplesInPlane = separate ? 1u : samplesPerPixel_;
    const size_t bytesPerSample = bits_ / 8u;
    const size_t planeRowBytes = size_t(layout_.columns) * samplesInPlane * bytesPerSample;
    chunks_.resize(planeCount);
    for (size_t p = 0; p < planeCount; ++p) chunks_[p].assign(size_t(chunkRows_) * planeRowBytes, 0);

    if (access_ == Access::PlaneStrips) {
      for (size_t p = 0; p < planeCount; ++p) {
        const uint32_t strip = tiff_->computeStrip(tif_, top, uint16_t(p));
        if (tiff_->readEncodedStrip(tif_, strip, chunks_[p].data(), tmsize_t(chunks_[p].size())) < 0) return false;
      }
    } else {
      const tmsize_t tileBytes = tiff_->tileSize(tif_);
      if (tileBytes <= 0) return false;
      std::vector<uint8_t> tile(size_t(tileBytes), 0);
      const size_t tileRowBytes = size_t(tileWidth_) * samplesInPlane * bytesPerSample;
      for (uint32_t x = 0; x < uint32_t(layout_.columns); x += tileWidth_) {
        const size_t copyColumns = std::min<size_t>(tileWidth_, size_t(layout_.columns) - x);
        for (size_t p = 0; p < planeCount; ++p) {
          if (tiff_->readTile(tif_, tile.data(), x, top, 0, uint16_t(p)) < 0) return false;
          for (uint32_t r = 0; r < chunkRows_; ++r) {
            std::memcpy(chunks_[p].data() + r * planeRowBytes + x * samplesInPlane * bytesPerSample,
                        tile.data() + r * tileRowBytes, copyColumns * samplesInPlane * bytesPerSample);
          }
        }
      }
    }
    chunkTop_ = top;
    return true;
  }

  // Interleaves the row's samples from the chunk into rawRow_.
  bool AssembleRow(int32_t row) {
    const size_t bytesPerSample = bits_ / 8u;
    const size_t r = size_t(row) - size_t(chunkTop_);
    if (planar_ != PLANARCONFIG_SEPARATE) {
      const size_t rowBytes = size_t(layout_.columns) * samplesPerPixel_ * bytesPerSample;
      std::memcpy(rawRow_.data(), chunks_[0].data() + r * rowBytes, rowBytes);
      return true;
    }
    const size_t planeRowBytes = size_t(layout_.columns) * bytesPerSample;
    for (size_t p = 0; p < samplesPerPixel_; ++p) {
      const uint8_t* source = chunks_[p].data() + r * planeRowBytes;
      for (size_t x = 0; x < size_t(layout_.columns); ++x) {
        std::memcpy(rawRow_.data() + (x * samplesPerPixel_ + p) * bytesPerSample, source + x * bytesPerSample,
                    bytesPerSample);
      }
    }
    return true;
  }

  uint32_t RawSample(size_t index) const {
    switch (bits_) {
      case 16: {
        uint16_t v;
        std::memcpy(&v, rawRow_.data() + index * 2, 2);
        return v;
      }
      case 8: return rawRow_[index];
      default: {
        const size_t bit = index * bits_;
        const unsigned shift = 8u - bits_ - unsigned(bit % 8);
        return (unsigned(rawRow_[bit / 8]) >> shift) & ((1u << bits_) - 1u);
      }
    }
  }

  uint8_t To8Bits(uint32_t v) const {
    if (bits_ == 16) return ReduceTo8Bits(v);
    if (bits_ == 8) return uint8_t(v);
    return ScaleTo8Bits(v, bits_);
  }

  // rawRow_ (the file's samples, interleaved) to the host's 8-bit forms.
  void ConvertRow(uint8_t* out) const {
    const size_t planesOut = size_t(Planes());
    const size_t colorPlanes = size_t(layout_.colorPlanes);
    // The common case: 8-bit samples that are the host's as they stand.
    const bool asStored = photometric_ == PHOTOMETRIC_MINISBLACK || photometric_ == PHOTOMETRIC_RGB ||
                          photometric_ == PHOTOMETRIC_PALETTE || photometric_ == PHOTOMETRIC_ICCLAB ||
                          photometric_ == PHOTOMETRIC_YCBCR;
    if (bits_ == 8 && asStored && planesOut == samplesPerPixel_) {
      std::memcpy(out, rawRow_.data(), size_t(layout_.columns) * planesOut);
      return;
    }
    for (size_t x = 0; x < size_t(layout_.columns); ++x) {
      uint8_t* px = out + x * planesOut;
      const size_t first = x * samplesPerPixel_;
      for (size_t s = 0; s < colorPlanes; ++s) {
        const uint32_t v = RawSample(first + s);
        uint8_t sample = To8Bits(v);
        switch (photometric_) {
          case PHOTOMETRIC_MINISWHITE:
          case PHOTOMETRIC_SEPARATED: sample = uint8_t(255 - sample); break;
          case PHOTOMETRIC_PALETTE: sample = uint8_t(v); break;
          case PHOTOMETRIC_CIELAB:
            // a and b are signed; the host's form puts 0 at 128.
            if (s > 0) sample = bits_ == 16 ? ReduceTo8Bits((v + 0x8000u) & 0xFFFFu) : uint8_t(v ^ 0x80u);
            break;
          default: break;
        }
        px[s] = sample;
      }
      if (layout_.hasAlpha) px[colorPlanes] = To8Bits(RawSample(first + colorPlanes));
    }
  }

  bool ReadRgbaRow(int32_t row, uint8_t* out) {
    if (rgba_.empty()) {
      rgba_.assign(size_t(layout_.rows) * size_t(layout_.columns), 0);
      // Stopping at the first error: a strip or tile that is missing or
      // cannot be decoded would otherwise leave its pixels as they were.
      // The rows as stored (asking for the file's own orientation flips
      // nothing): UprightImage turns them, all eight orientations alike.
      if (!tiff_->readRgbaImageOriented(tif_, uint32_t(layout_.columns), uint32_t(layout_.rows), rgba_.data(),
                                        uint16_t(layout_.orientation), 1)) {
        rgba_.clear();
        error_ = "the image data cannot be decoded: " + LastTiffError();
        return false;
      }
    }
    const size_t planes = size_t(Planes());
    const uint32_t* pixels = rgba_.data() + size_t(row) * size_t(layout_.columns);
    for (size_t x = 0; x < size_t(layout_.columns); ++x) {
      out[x * planes + 0] = uint8_t(TIFFGetR(pixels[x]));
      out[x * planes + 1] = uint8_t(TIFFGetG(pixels[x]));
      out[x * planes + 2] = uint8_t(TIFFGetB(pixels[x]));
      if (layout_.hasAlpha) out[x * planes + 3] = uint8_t(TIFFGetA(pixels[x]));
    }
    return true;
  }

  const TiffFunctions* tiff_ = nullptr;
  TIFF* tif_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  uint16_t bits_ = 1, samplesPerPixel_ = 1, planar_ = PLANARCONFIG_CONTIG, photometric_ = 0;
  Access access_ = Access::Scanlines;
  uint32_t tileWidth_ = 0, chunkRows_ = 0;
  int64_t chunkTop_ = -1;
  std::vector<std::vector<uint8_t>> chunks_;
  std::vector<uint8_t> rawRow_;
  std::vector<uint32_t> rgba_;
};

}  // namespace

std::unique_ptr<ImageReader> OpenTiffFile(const std::string& path, std::string& error) {
  return OpenWith<TiffReader>(path, error);
}

}  // namespace glyphmill::cli
