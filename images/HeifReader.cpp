// HEIC and AVIF through libheif, loaded when the first such file is read
// (it brings its HEVC and AV1 decoders with it, which the command does not
// load to start). The primary image is decoded whole when the file is opened,
// so a damaged file is refused before anything is exported.
//
// libheif turns and mirrors the image as the file's own transformations
// (irot, imir) and crop (clap) say, so the rows come upright: the layout says
// orientation 1, and an EXIF orientation the file may also carry is not
// applied a second time. Samples of more than 8 bits are scaled to 8,
// rounded. The image comes as RGB (with alpha when it has one), or as gray
// where libheif tells that it is monochrome.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

// libheif's functions, bound when the first HEIC or AVIF file is read.
struct HeifFunctions : LibraryFunctions {
  HeifFunctions() : LibraryFunctions({"libheif.so.1", "libheif1"}) {
    // Registers the decoder plugins; kept for the life of the process.
    if (Complete()) init(nullptr);
  }
  Function<decltype(&heif_init)> init{this, "heif_init"};
  Function<decltype(&heif_context_alloc)> contextAlloc{this, "heif_context_alloc"};
  Function<decltype(&heif_context_free)> contextFree{this, "heif_context_free"};
  Function<decltype(&heif_context_set_maximum_image_size_limit)> setMaximumSize{
      this, "heif_context_set_maximum_image_size_limit"};
  Function<decltype(&heif_context_read_from_file)> readFromFile{this, "heif_context_read_from_file"};
  Function<decltype(&heif_context_get_primary_image_handle)> primaryImage{this,
                                                                          "heif_context_get_primary_image_handle"};
  Function<decltype(&heif_image_handle_release)> releaseHandle{this, "heif_image_handle_release"};
  Function<decltype(&heif_image_handle_get_width)> width{this, "heif_image_handle_get_width"};
  Function<decltype(&heif_image_handle_get_height)> height{this, "heif_image_handle_get_height"};
  Function<decltype(&heif_image_handle_has_alpha_channel)> hasAlpha{this, "heif_image_handle_has_alpha_channel"};
  Function<decltype(&heif_image_handle_get_luma_bits_per_pixel)> lumaBits{this,
                                                                          "heif_image_handle_get_luma_bits_per_pixel"};
  Function<decltype(&heif_have_decoder_for_format)> haveDecoder{this, "heif_have_decoder_for_format"};
  Function<decltype(&heif_decoding_options_alloc)> optionsAlloc{this, "heif_decoding_options_alloc"};
  Function<decltype(&heif_decoding_options_free)> optionsFree{this, "heif_decoding_options_free"};
  Function<decltype(&heif_decode_image)> decode{this, "heif_decode_image"};
  Function<decltype(&heif_image_release)> releaseImage{this, "heif_image_release"};
  Function<decltype(&heif_image_get_width)> imageWidth{this, "heif_image_get_width"};
  Function<decltype(&heif_image_get_height)> imageHeight{this, "heif_image_get_height"};
  Function<decltype(&heif_image_get_bits_per_pixel_range)> imageBits{this, "heif_image_get_bits_per_pixel_range"};
  Function<decltype(&heif_image_get_plane_readonly)> plane{this, "heif_image_get_plane_readonly"};
  // Newer libheif tells an image's own colour space; older ones (Debian 12's
  // 1.15) have no such function and their images come as RGB. Its type as
  // libheif declares it, since the header built against may lack it.
  Function<heif_error (*)(const heif_image_handle*, heif_colorspace*, heif_chroma*)> preferredColorspace{
      this, "heif_image_handle_get_preferred_decoding_colorspace", Optional};
};

const HeifFunctions& Heif() { return LoadedOnce<HeifFunctions>(); }

struct ContextFree {
  void operator()(heif_context* context) const { Heif().contextFree(context); }
};
struct HandleRelease {
  void operator()(const heif_image_handle* handle) const { Heif().releaseHandle(handle); }
};
struct ImageRelease {
  void operator()(const heif_image* image) const { Heif().releaseImage(image); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* options) const { Heif().optionsFree(options); }
};

class HeifReader final : public ImageReader {
 public:
  HeifReader(std::string format, heif_compression_format compression)
      : format_(std::move(format)), compression_(compression) {}

  bool Open(const std::string& path, std::string& error) {
    heif_ = LoadOnce<HeifFunctions>(format_, error);
    if (!heif_) return false;
    if (!heif_->haveDecoder(compression_)) {
      error = "is " + AFile() + ", and the libheif1 here has no " +
              (compression_ == heif_compression_AV1 ? "AV1 decoder (libdav1d or libaom)" : "HEVC decoder (libde265)");
      return false;
    }
    layout_.format = format_;
    std::unique_ptr<heif_context, ContextFree> context(heif_->contextAlloc());
    if (!context) throw std::bad_alloc();
    heif_->setMaximumSize(context.get(), kMaxFileSide);
    heif_error result = heif_->readFromFile(context.get(), path.c_str(), nullptr);
    if (result.code != heif_error_Ok) return Refuse(result, error);
    heif_image_handle* primary = nullptr;
    result = heif_->primaryImage(context.get(), &primary);
    if (result.code != heif_error_Ok) return Refuse(result, error);
    std::unique_ptr<const heif_image_handle, HandleRelease> handle(primary);
    Kind kind;
    if (!TakeKind(*primary, kind, error)) return false;
    // Under an address-space limit libheif's failures to allocate come back
    // as its decoder's or its colour conversion's errors: ask first.
    if (!AddressSpaceLeft(decodeBytes_)) {
      error = OutOfMemoryText(decodeBytes_);
      return false;
    }
    return Decode(*primary, kind, error) && TakePlanes(kind, error);
  }

  uint64_t HeldBytes() const override {
    return uint64_t(layout_.columns) * uint64_t(layout_.rows) * uint64_t(Planes()) *
           (layout_.bitsPerSample > 8 ? 2u : 1u);
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    const size_t columns = size_t(layout_.columns);
    const uint8_t* in = color_ + size_t(row) * size_t(colorStride_);
    if (alpha_) {
      // Gray with alpha: two planes of their own, interleaved here.
      const uint8_t* a = alpha_ + size_t(row) * size_t(alphaStride_);
      for (size_t x = 0; x < columns; ++x) {
        out[x * 2] = Sample(in, x);
        out[x * 2 + 1] = Sample(a, x);
      }
      return true;
    }
    const size_t samples = columns * size_t(Planes());
    for (size_t i = 0; i < samples; ++i) out[i] = Sample(in, i);
    return true;
  }

 private:
  // What the primary image holds, as it is decoded.
  struct Kind {
    bool gray = false, alpha = false;
    bool deep = false;  // samples of more than 8 bits, decoded as 16
  };

  // The primary image's size and kind, its buffers checked against the
  // decode limit.
  bool TakeKind(const heif_image_handle& primary, Kind& kind, std::string& error) {
    const int width = heif_->width(&primary), height = heif_->height(&primary);
    if (!CheckDeclaredSize(width, height, 0, 0, 0, error)) return false;
    kind.alpha = heif_->hasAlpha(&primary) != 0;
    if (heif_->preferredColorspace) {
      heif_colorspace colorspace = heif_colorspace_undefined;
      heif_chroma chroma = heif_chroma_undefined;
      kind.gray = heif_->preferredColorspace(&primary, &colorspace, &chroma).code == heif_error_Ok &&
                  colorspace == heif_colorspace_monochrome;
    }
    kind.deep = heif_->lumaBits(&primary) > 8;
    const uint64_t bytesPerSample = kind.deep ? 2 : 1;
    const uint64_t planes = (kind.gray ? 1u : 3u) + (kind.alpha ? 1u : 0u);
    // The image kept here, and at the peak of decoding up to three images
    // more of four planes at the file's depth, whatever its chroma layout:
    // the decoder's picture, libheif's copy of it, and the two images a step
    // of its colour conversion (upsampling, YCbCr to RGB, interleaving) holds
    // at once. Measured with libheif 1.15 (dav1d, libde265) at 8 and 10 bits,
    // 4:2:0 and 4:4:4, monochrome, alpha and irot: at most 13.1 bytes a pixel
    // at 8 bits, 27.7 when deeper, where this counts 15 to 16 and 30 to 32.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    DecodeMemory memory;
    memory.Add({pixels, planes, bytesPerSample}).Add({pixels, 4, bytesPerSample, 3});
    decodeBytes_ = memory.Bytes();
    return memory.Check(
        "is " + AFile() + " of " + std::to_string(width) + " x " + std::to_string(height) + " pixels, whose buffers",
        error);
  }

  // Decodes the primary image whole, as gray or interleaved RGB(A).
  bool Decode(const heif_image_handle& primary, const Kind& kind, std::string& error) {
    const heif_colorspace colorspace = kind.gray ? heif_colorspace_monochrome : heif_colorspace_RGB;
    heif_chroma chroma = heif_chroma_monochrome;
    if (!kind.gray)
      chroma = kind.deep ? (kind.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                         : (kind.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_->optionsAlloc());
    if (!options) throw std::bad_alloc();
    options->ignore_transformations = 0;
    heif_image* decoded = nullptr;
    heif_error result{};
    {
      // dav1d tells what it refused in a damaged frame on standard error;
      // libheif's error says it in the message.
      StandardErrorCapture codecSays;
      result = heif_->decode(&primary, &decoded, colorspace, chroma, options.get());
    }
    if (result.code != heif_error_Ok) return Refuse(result, error);
    image_.reset(decoded);
    return true;
  }

  // The decoded image's size, samples and planes.
  bool TakePlanes(const Kind& kind, std::string& error) {
    const heif_image* decoded = image_.get();
    const heif_channel channel = kind.gray ? heif_channel_Y : heif_channel_interleaved;
    layout_.columns = heif_->imageWidth(decoded, channel);
    layout_.rows = heif_->imageHeight(decoded, channel);
    if (!CheckDeclaredSize(layout_.columns, layout_.rows, 0, 0, 0, error)) return false;
    layout_.model = kind.gray ? ColorModel::Gray : ColorModel::RGB;
    layout_.colorPlanes = kind.gray ? 1 : 3;
    layout_.hasAlpha = kind.alpha;
    layout_.bitsPerSample = kind.deep ? 16 : 8;
    bits_ = heif_->imageBits(decoded, channel);
    if (bits_ < 1 || bits_ > 16) {
      error = "is a corrupt " + format_ + " file: its samples have " + std::to_string(bits_) + " bits";
      return false;
    }
    color_ = heif_->plane(decoded, channel, &colorStride_);
    if (kind.gray && kind.alpha) {
      alpha_ = heif_->plane(decoded, heif_channel_Alpha, &alphaStride_);
      if (!alpha_ || heif_->imageWidth(decoded, heif_channel_Alpha) != layout_.columns ||
          heif_->imageHeight(decoded, heif_channel_Alpha) != layout_.rows) {
        error = "is a corrupt " + format_ + " file: its alpha plane does not match its image";
        return false;
      }
    }
    if (!color_) {
      error = "cannot be read: libheif gave no pixels";
      return false;
    }
    return true;
  }

  // "an AVIF file", "a HEIC file", for messages.
  std::string AFile() const { return (format_ == "AVIF" ? "an " : "a ") + format_ + " file"; }

  // Sample `i` of a row, scaled from bits_ to 8 bits, rounded.
  uint8_t Sample(const uint8_t* row, size_t i) const {
    if (layout_.bitsPerSample == 8) return row[i];
    const uint32_t v = uint32_t(row[i * 2]) | uint32_t(row[i * 2 + 1]) << 8;
    const uint32_t max = (1u << bits_) - 1u;
    return uint8_t((std::min(v, max) * 255u + max / 2) / max);
  }

  bool Refuse(const heif_error& result, std::string& error) const {
    std::string message = result.message && *result.message ? result.message : "libheif error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // A decoding that failed where its memory cannot be had any more (an
    // address-space limit) ran out of it, whatever libheif says.
    if (result.code == heif_error_Memory_allocation_error || !AddressSpaceLeft(decodeBytes_)) {
      error = OutOfMemoryText(decodeBytes_);
    } else if (result.code == heif_error_Unsupported_feature || result.code == heif_error_Unsupported_filetype) {
      error = "is " + AFile() + " glyphmill cannot read: " + message;
    } else {
      error = "is not a readable " + format_ + " file: " + message;
    }
    return false;
  }

  const HeifFunctions* heif_ = nullptr;
  std::string format_;
  heif_compression_format compression_;
  std::unique_ptr<const heif_image, ImageRelease> image_;
  const uint8_t* color_ = nullptr;  // interleaved RGB(A), or the gray plane
  const uint8_t* alpha_ = nullptr;  // a gray image's alpha plane
  int colorStride_ = 0, alphaStride_ = 0;
  int bits_ = 8;
  uint64_t decodeBytes_ = 0;  // what decoding the primary image takes, as TakeKind counts it
};

}  // namespace

std::unique_ptr<ImageReader> OpenHeifFile(const std::string& path, bool avif, std::string& error) {
  try {
    auto reader =
        std::make_unique<HeifReader>(avif ? "AVIF" : "HEIC", avif ? heif_compression_AV1 : heif_compression_HEVC);
    if (!reader->Open(path, error)) return nullptr;
    return reader;
  } catch (const std::exception& e) {
    error = ExceptionReason(e);
    return nullptr;
  }
}

}  // namespace glyphmill::cli
