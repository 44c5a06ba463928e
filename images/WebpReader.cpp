// WebP through libwebp, loaded when the first WebP file is read. The RIFF
// container is walked here, chunk header by chunk header, to find the image's
// bitstream (the still image, or the first frame of an animation), its
// canvas and its EXIF chunk. A file shorter than its RIFF header says, or
// without a chunk its VP8X header announces, is refused as damaged, as
// libwebp's own one-shot decoder and demuxer refuse it. The bitstream is
// then fed to libwebp's incremental decoder a piece at a time, as the rows
// are asked for, and each row is served as soon as the decoder has it.
//
// The decoder writes into one buffer of the whole image, which this reader
// allocates; it, the decoder's own whole-image buffers (a lossless image's
// ARGB pixels, an alpha plane) and the compressed data it keeps are checked
// against kMaxDecodedBytes when the file is opened.
//
// An animation's first frame is placed on its canvas as the GIF reader
// places a GIF's: the document is RGB with alpha, and the canvas around a
// frame smaller than it is transparent, as libwebp's animation decoder
// starts it.
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

// libwebp's functions, bound when the first WebP file is read.
struct WebpFunctions : LibraryFunctions {
  WebpFunctions() : LibraryFunctions({"libwebp.so.7", "libwebp7"}) {}
  Function<decltype(&WebPGetFeaturesInternal)> getFeatures{this, "WebPGetFeaturesInternal"};
  Function<decltype(&WebPINewRGB)> newRgbDecoder{this, "WebPINewRGB"};
  Function<decltype(&WebPIAppend)> append{this, "WebPIAppend"};
  Function<decltype(&WebPIDecGetRGB)> decodedRows{this, "WebPIDecGetRGB"};
  Function<decltype(&WebPIDelete)> deleteDecoder{this, "WebPIDelete"};
  Function<decltype(&WebPInitDecoderConfigInternal)> initConfig{this, "WebPInitDecoderConfigInternal"};
  Function<decltype(&WebPIDecode)> newScalingDecoder{this, "WebPIDecode"};
};

uint32_t Little24(const unsigned char* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16; }
uint32_t Little32(const unsigned char* b) { return Little24(b) | uint32_t(b[3]) << 24; }

std::string StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "an invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the bitstream is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "the file uses a feature libwebp does not support";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the data ends early";
    default: return "libwebp error " + std::to_string(int(status));
  }
}

// EXIF data past this is not read: IFD0, which holds the orientation, comes
// first.
constexpr uint32_t kExifBytesRead = 1u << 16;

// The VP8X flags of the chunks a file holds besides its image.
constexpr unsigned char kIccFlag = 0x20, kAlphaFlag = 0x10, kExifFlag = 0x08, kXmpFlag = 0x04, kAnimationFlag = 0x02;

// "its EXIF chunk", for messages; the type as the file spells it, when it
// is printable.
std::string ChunkName(const unsigned char* type) {
  std::string name(reinterpret_cast<const char*>(type), 4);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return "a chunk of an unreadable type";
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return "a chunk of a blank type";
  return "its " + name + " chunk";
}

// What the walk over a file's chunks found, for the check that none is
// missing or cut short.
struct Chunks {
  bool haveVp8x = false;
  unsigned char flags = 0;  // the VP8X header's
  bool iccp = false, alph = false, anim = false, exif = false, xmp = false;
  bool lossyStill = false;  // a still image in a VP8 chunk, whose alpha is an ALPH chunk before it
  std::string cut;          // the first chunk that runs past the file's (or the RIFF's) end

  bool Animated() const { return (flags & kAnimationFlag) != 0; }

  void Saw(const unsigned char* type, bool haveFrame) {
    const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    iccp = iccp || is("ICCP");
    alph = alph || (is("ALPH") && !haveFrame);
    anim = anim || is("ANIM");
    exif = exif || is("EXIF");
    xmp = xmp || is("XMP ");
  }

  // The first chunk the VP8X flags announce that the file lacks; empty when
  // it has them all. An animation's alpha flag speaks of any frame.
  std::string Missing() const {
    if (!haveVp8x) return "";
    if ((flags & kIccFlag) != 0 && !iccp) return "ICCP";
    if (Animated() && !anim) return "ANIM";
    if ((flags & kAlphaFlag) != 0 && !Animated() && lossyStill && !alph) return "ALPH";
    if ((flags & kExifFlag) != 0 && !exif) return "EXIF";
    if ((flags & kXmpFlag) != 0 && !xmp) return "XMP";
    return "";
  }
};

class WebpReader final : public ImageReader {
 public:
  ~WebpReader() override {
    if (decoder_) webp_->deleteDecoder(decoder_);
    if (file_) std::fclose(file_);
  }

  bool Open(const std::string& path, std::string& error) {
    webp_ = LoadOnce<WebpFunctions>("WebP", error);
    if (!webp_) return false;
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    if (std::fseek(file_, 0, SEEK_END) == 0) {
      const long size = std::ftell(file_);
      fileSize_ = size > 0 ? uint64_t(size) : 0;
    }
    layout_.format = "WebP";
    layout_.bitsPerSample = 8;
    // The decoder starts at the first row, after DecodeReduced may have
    // chosen a smaller size.
    return WalkChunks(error) && ReadFeatures(error) && CheckMemory(error);
  }

  // A still image is decoded at a reduced size by libwebp's own rescaler,
  // as a JPEG is by its DCT: at 1/2, 1/4 or 1/8 (the smallest still at
  // least the size asked for), so that the decoder holds no full-size rows.
  bool DecodeReduced(int32_t minColumns, int32_t minRows) override {
    if (decoder_ || animated_ || minColumns < 1 || minRows < 1) return false;
    int32_t divisor = 1;
    while (divisor < 8 && (frame_.width + 2 * divisor - 1) / (2 * divisor) >= minColumns &&
           (frame_.height + 2 * divisor - 1) / (2 * divisor) >= minRows)
      divisor *= 2;
    if (divisor == 1) return false;
    fileRows_ = frame_.height;
    frame_.width = (frame_.width + divisor - 1) / divisor;
    frame_.height = (frame_.height + divisor - 1) / divisor;
    layout_.columns = frame_.width;
    layout_.rows = frame_.height;
    scaled_ = true;
    divisor_ = divisor;
    return true;
  }

  // As counted when the file was opened: a reduced decoding holds less.
  uint64_t HeldBytes() const override { return heldBytes_; }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    const size_t planes = size_t(Planes());
    const size_t columns = size_t(layout_.columns);
    const int32_t frameRow = row - frame_.top;
    if (frameRow < 0 || frameRow >= frame_.height) {
      std::memset(out, 0, columns * planes);
      return true;
    }
    while (decodedRows_ <= frameRow)
      if (!DecodeMore()) return false;
    const uint8_t* in = pixels_.data() + size_t(frameRow) * FrameStride();
    std::memset(out, 0, columns * planes);
    std::memcpy(out + size_t(frame_.left) * planes, in, FrameStride());
    return true;
  }

 private:
  struct Frame {
    int32_t left = 0, top = 0, width = 0, height = 0;
    uint64_t start = 0, end = 0;  // the bitstream's chunks (ALPH, VP8 or VP8L) in the file
  };

  size_t FrameStride() const { return size_t(frame_.width) * size_t(Planes()); }

  bool Read(uint64_t at, unsigned char* into, size_t bytes) {
    return at <= fileSize_ && bytes <= fileSize_ - at && std::fseek(file_, long(at), SEEK_SET) == 0 &&
           std::fread(into, 1, bytes, file_) == bytes;
  }

  // Finds the canvas, the first image's chunks and the EXIF orientation, and
  // refuses a file that is shorter than its RIFF header says or lacks a
  // chunk its VP8X header announces: a cut inside the metadata after the
  // image would otherwise pass, its orientation lost.
  bool WalkChunks(std::string& error) {
    unsigned char header[12];
    if (!Read(0, header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WEBP", 4) != 0) {
      error = "is not a readable WebP file: its RIFF header is missing or cut short";
      return false;
    }
    const uint64_t riffEnd = uint64_t(Little32(header + 4)) + 8;
    const uint64_t end = std::min<uint64_t>(riffEnd, fileSize_);
    Chunks chunks;
    uint64_t alphaAt = 0;  // an ALPH chunk waiting for its VP8 chunk
    bool haveFrame = false;
    for (uint64_t at = 12; at + 8 <= end;) {
      unsigned char chunk[8];
      if (!Read(at, chunk, sizeof chunk)) break;
      const uint64_t size = Little32(chunk + 4);
      const uint64_t payload = at + 8;
      const uint64_t next = payload + size + (size & 1);
      if (payload + size > end && chunks.cut.empty()) chunks.cut = ChunkName(chunk);
      chunks.Saw(chunk, haveFrame);
      if (std::memcmp(chunk, "VP8X", 4) == 0 && size >= 10) {
        unsigned char vp8x[10];
        if (!Read(payload, vp8x, sizeof vp8x)) break;
        chunks.flags = vp8x[0];
        chunks.haveVp8x = true;
        canvasWidth_ = int64_t(Little24(vp8x + 4)) + 1;
        canvasHeight_ = int64_t(Little24(vp8x + 7)) + 1;
      } else if (std::memcmp(chunk, "ANMF", 4) == 0 && chunks.Animated() && !haveFrame) {
        unsigned char anmf[16];
        if (size < 16 || !Read(payload, anmf, sizeof anmf)) {
          error = "is a corrupt WebP file: its first frame's header is cut short";
          return false;
        }
        frame_.left = int32_t(Little24(anmf) * 2);
        frame_.top = int32_t(Little24(anmf + 3) * 2);
        frame_.width = int32_t(Little24(anmf + 6) + 1);
        frame_.height = int32_t(Little24(anmf + 9) + 1);
        frame_.start = payload + 16;
        frame_.end = payload + size;
        haveFrame = true;
      } else if (std::memcmp(chunk, "ALPH", 4) == 0 && !chunks.Animated() && !haveFrame) {
        alphaAt = at;
      } else if ((std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0) && !chunks.Animated() &&
                 !haveFrame) {
        frame_.start = alphaAt != 0 ? alphaAt : at;
        frame_.end = payload + size;
        chunks.lossyStill = chunk[3] == ' ';
        haveFrame = true;
      } else if (std::memcmp(chunk, "EXIF", 4) == 0 && layout_.orientation == 1) {
        std::vector<unsigned char> exif(size_t(std::min<uint64_t>(size, kExifBytesRead)));
        if (Read(payload, exif.data(), exif.size())) {
          // Some writers keep the "Exif\0\0" of a JPEG's segment.
          const size_t skip = exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
          layout_.orientation = ExifOrientation(exif.data() + skip, exif.size() - skip);
        }
      }
      at = next;
    }
    if (frame_.end > fileSize_ || (!haveFrame && riffEnd > fileSize_)) {
      error = "is truncated: the WebP image data ends early";
      return false;
    }
    if (!CheckWhole(chunks, riffEnd, error)) return false;
    if (!haveFrame) {
      error = chunks.Animated() ? "is a WebP animation without a frame" : "is a WebP file without an image";
      return false;
    }
    if (!chunks.haveVp8x) {
      canvasWidth_ = 0;
      canvasHeight_ = 0;
    }
    animated_ = chunks.Animated();
    return true;
  }

  // The file as long as its RIFF header says, every chunk within it, and
  // every chunk the VP8X flags announce there.
  bool CheckWhole(const Chunks& chunks, uint64_t riffEnd, std::string& error) const {
    const std::string missing = chunks.Missing();
    if (riffEnd > fileSize_) {
      error = "is truncated: the file ends " +
              (!chunks.cut.empty() ? "inside " + chunks.cut
               : missing.empty()   ? std::string("between chunks")
                                   : "before the " + missing + " chunk its VP8X header announces") +
              " (" + std::to_string(fileSize_) + " of the " + std::to_string(riffEnd) + " bytes its RIFF header gives)";
      return false;
    }
    if (!chunks.cut.empty()) {
      error = "is a corrupt WebP file: " + chunks.cut + " runs past the " + std::to_string(riffEnd) +
              " bytes its RIFF header gives";
      return false;
    }
    if (!missing.empty()) {
      error =
          "is a corrupt WebP file: its VP8X header announces an " + missing + " chunk, which the file does not have";
      return false;
    }
    return true;
  }

  // The bitstream's size and alpha, checked against the canvas.
  bool ReadFeatures(std::string& error) {
    // An ALPH chunk before the VP8 chunk is the alpha of a lossy image.
    uint64_t at = frame_.start;
    unsigned char chunk[8];
    bool alphaChunk = false;
    if (frame_.end - at >= 8 && Read(at, chunk, sizeof chunk) && std::memcmp(chunk, "ALPH", 4) == 0) {
      const uint64_t size = Little32(chunk + 4);
      at += 8 + size + (size & 1);
      alphaChunk = true;
    }
    // The bitstream's header is within its first bytes.
    std::vector<unsigned char> head(size_t(at < frame_.end ? std::min<uint64_t>(frame_.end - at, 64) : 0));
    if (head.empty() || !Read(at, head.data(), head.size())) {
      error = "is truncated: the WebP image data ends early";
      return false;
    }
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = webp_->getFeatures(head.data(), head.size(), &features, WEBP_DECODER_ABI_VERSION);
    if (status != VP8_STATUS_OK) {
      error = "is not a readable WebP file: " + StatusText(status);
      return false;
    }
    if (animated_) {
      if (features.width != frame_.width || features.height != frame_.height ||
          int64_t(frame_.left) + frame_.width > canvasWidth_ || int64_t(frame_.top) + frame_.height > canvasHeight_) {
        error = "is a corrupt WebP file: its first frame (" + std::to_string(features.width) + " x " +
                std::to_string(features.height) + " at " + std::to_string(frame_.left) + ", " +
                std::to_string(frame_.top) + ") does not fit its " + std::to_string(canvasWidth_) + " x " +
                std::to_string(canvasHeight_) + " canvas";
        return false;
      }
    } else {
      frame_.width = features.width;
      frame_.height = features.height;
      if (canvasWidth_ == 0) {
        canvasWidth_ = features.width;
        canvasHeight_ = features.height;
      }
      if (canvasWidth_ != features.width || canvasHeight_ != features.height) {
        error = "is a corrupt WebP file: its image is " + std::to_string(features.width) + " x " +
                std::to_string(features.height) + " pixels, its header says " + std::to_string(canvasWidth_) + " x " +
                std::to_string(canvasHeight_);
        return false;
      }
    }
    lossless_ = features.format == 2;
    frameAlpha_ = alphaChunk || features.has_alpha != 0;
    layout_.columns = int32_t(canvasWidth_);
    layout_.rows = int32_t(canvasHeight_);
    layout_.model = ColorModel::RGB;
    layout_.colorPlanes = 3;
    layout_.hasAlpha = frameAlpha_ || (animated_ && (frame_.width != canvasWidth_ || frame_.height != canvasHeight_));
    return true;
  }

  bool CheckMemory(std::string& error) {
    if (!CheckDeclaredSize(canvasWidth_, canvasHeight_, 0, 0, 0, error)) return false;
    const uint64_t pixels = uint64_t(frame_.width) * uint64_t(frame_.height);
    DecodeMemory memory;
    memory.Add({pixels, uint64_t(Planes())});
    // A lossless image is decoded through 32-bit ARGB pixels, the whole
    // image's, and so is an alpha plane (kept whole) that is coded lossless.
    if (lossless_) memory.Add({pixels, 4});
    if (frameAlpha_ && !lossless_) memory.Add({pixels, 5});
    // The compressed data the decoder keeps, and its rows of work.
    memory.Add({frame_.end - frame_.start}).Add({uint64_t(frame_.width), 64});
    heldBytes_ = memory.Bytes();
    return memory.Check("is a WebP file of " + std::to_string(frame_.width) + " x " + std::to_string(frame_.height) +
                            " pixels, whose buffers",
                        error);
  }

  bool StartDecoder() {
    pixels_.assign(FrameStride() * size_t(frame_.height), 0);
    const WEBP_CSP_MODE colours = layout_.hasAlpha ? MODE_RGBA : MODE_RGB;
    if (!scaled_) {
      decoder_ = webp_->newRgbDecoder(colours, pixels_.data(), pixels_.size(), int(FrameStride()));
    } else if (webp_->initConfig(&config_, WEBP_DECODER_ABI_VERSION)) {
      config_.options.use_scaling = 1;
      config_.options.scaled_width = frame_.width;
      config_.options.scaled_height = frame_.height;
      config_.output.colorspace = colours;
      config_.output.is_external_memory = 1;
      config_.output.u.RGBA.rgba = pixels_.data();
      config_.output.u.RGBA.stride = int(FrameStride());
      config_.output.u.RGBA.size = pixels_.size();
      decoder_ = webp_->newScalingDecoder(nullptr, 0, &config_);
    }
    if (!decoder_) return Fail("cannot be read: libwebp could not start its decoder");
    position_ = frame_.start;
    return true;
  }

  // The file's rows that decoded row `row` stands for: "row 12", or at a
  // reduced size the rows it was scaled from, "rows 96-103".
  std::string FileRows(int32_t row) const {
    if (divisor_ == 1) return "row " + std::to_string(row);
    const int64_t first = int64_t(row) * divisor_;
    const int64_t last = std::min<int64_t>(first + divisor_, fileRows_) - 1;
    return first >= last ? "row " + std::to_string(first)
                         : "rows " + std::to_string(first) + "-" + std::to_string(last);
  }

  // Feeds the decoder the next piece of the bitstream; false with error_ when
  // the data is damaged or ends before the image does.
  bool DecodeMore() {
    if (!failure_.empty()) {
      error_ = failure_;
      return false;
    }
    if (!decoder_ && !StartDecoder()) return false;
    if (position_ >= frame_.end)
      return Fail("the WebP image data ends at " + FileRows(decodedRows_) + ": the file is truncated");
    constexpr uint64_t kPiece = 64 * 1024;
    piece_.resize(size_t(std::min(kPiece, frame_.end - position_)));
    if (!Read(position_, piece_.data(), piece_.size()))
      return Fail(FileRows(decodedRows_) + " cannot be read: " + std::strerror(errno));
    position_ += piece_.size();
    const VP8StatusCode status = webp_->append(decoder_, piece_.data(), piece_.size());
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
      return Fail(FileRows(decodedRows_) + " cannot be decoded: " + StatusText(status));
    int lastRow = 0, width = 0, height = 0, stride = 0;
    if (webp_->decodedRows(decoder_, &lastRow, &width, &height, &stride)) decodedRows_ = lastRow;
    if (status == VP8_STATUS_OK) decodedRows_ = frame_.height;
    return true;
  }

  bool Fail(const std::string& reason) {
    failure_ = reason;
    error_ = reason;
    return false;
  }

  const WebpFunctions* webp_ = nullptr;
  FILE* file_ = nullptr;
  uint64_t fileSize_ = 0;
  int64_t canvasWidth_ = 0, canvasHeight_ = 0;
  bool animated_ = false;
  bool lossless_ = false;
  bool frameAlpha_ = false;
  Frame frame_;
  bool scaled_ = false;         // decoded at frame_'s size, less than the file's
  int32_t divisor_ = 1;         // decoded at 1/divisor_ of the file's size
  int32_t fileRows_ = 0;        // the frame's own rows, when scaled
  WebPDecoderConfig config_{};  // the scaling decoder's, which keeps a pointer to it
  WebPIDecoder* decoder_ = nullptr;
  std::vector<uint8_t> pixels_;  // the frame, as the decoder writes it
  std::vector<unsigned char> piece_;
  uint64_t position_ = 0;    // in the file: the next byte to feed
  int32_t decodedRows_ = 0;  // rows of the frame the decoder has finished
  std::string failure_;      // why decoding stopped, for every later row
  uint64_t heldBytes_ = 0;   // the buffers CheckMemory counted
};

}  // namespace

std::unique_ptr<ImageReader> OpenWebpFile(const std::string& path, std::string& error) {
  return OpenWith<WebpReader>(path, error);
}

}  // namespace glyphmill::cli
