// JPEG XL through libjxl, loaded when the first JPEG XL file is read. A bare
// codestream or the container; the first frame as displayed (an animation's
// first), decoded whole when the file is opened, the file fed to the decoder
// a piece at a time.
//
// libjxl turns the image upright as its orientation says, so the layout says
// orientation 1. It gives 8-bit samples whatever the file holds (16-bit,
// float), rounded, and unpremultiplied alpha: gray, gray and alpha, RGB or
// RGBA. The output buffer, the decoder's whole-frame planes of 32-bit floats
// and the compressed data it waits on are checked against kMaxDecodedBytes,
// for the image when its header is read and for every frame larger than it.
#include <jxl/decode.h>
#include <jxl/version.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

#define GM_STRING2(x) #x
#define GM_STRING(x) GM_STRING2(x)
// libjxl's functions, bound when the first JPEG XL file is read, from the
// library and the Debian package this build's header belongs to: libjxl 0.x
// changes its soname with every minor version.
struct JxlFunctions : LibraryFunctions {
#if JPEGXL_MAJOR_VERSION == 0
  JxlFunctions()
      : LibraryFunctions({"libjxl.so.0." GM_STRING(JPEGXL_MINOR_VERSION), "libjxl0." GM_STRING(JPEGXL_MINOR_VERSION)}) {
  }
#else
  JxlFunctions()
      : LibraryFunctions({"libjxl.so." GM_STRING(JPEGXL_MAJOR_VERSION), "libjxl" GM_STRING(JPEGXL_MAJOR_VERSION)}) {}
#endif
  Function<decltype(&JxlDecoderCreate)> create{this, "JxlDecoderCreate"};
  Function<decltype(&JxlDecoderDestroy)> destroy{this, "JxlDecoderDestroy"};
  Function<decltype(&JxlDecoderSubscribeEvents)> subscribe{this, "JxlDecoderSubscribeEvents"};
  Function<decltype(&JxlDecoderSetUnpremultiplyAlpha)> unpremultiply{this, "JxlDecoderSetUnpremultiplyAlpha"};
  Function<decltype(&JxlDecoderSetInput)> setInput{this, "JxlDecoderSetInput"};
  Function<decltype(&JxlDecoderReleaseInput)> releaseInput{this, "JxlDecoderReleaseInput"};
  Function<decltype(&JxlDecoderProcessInput)> process{this, "JxlDecoderProcessInput"};
  Function<decltype(&JxlDecoderGetBasicInfo)> basicInfo{this, "JxlDecoderGetBasicInfo"};
  Function<decltype(&JxlDecoderGetFrameHeader)> frameHeader{this, "JxlDecoderGetFrameHeader"};
  Function<decltype(&JxlDecoderImageOutBufferSize)> outBufferSize{this, "JxlDecoderImageOutBufferSize"};
  Function<decltype(&JxlDecoderSetImageOutBuffer)> setOutBuffer{this, "JxlDecoderSetImageOutBuffer"};
};
#undef GM_STRING
#undef GM_STRING2

struct DecoderDestroy {
  void operator()(JxlDecoder* decoder) const { LoadedOnce<JxlFunctions>().destroy(decoder); }
};

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The file is fed to the decoder in pieces of this size.
constexpr size_t kPiece = 256 * 1024;

class JxlReader final : public ImageReader {
 public:
  bool Open(const std::string& path, std::string& error) {
    jxl_ = LoadOnce<JxlFunctions>("JPEG XL", error);
    if (!jxl_) return false;
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    uint64_t fileSize = 0;
    if (std::fseek(file_.get(), 0, SEEK_END) == 0) {
      const long size = std::ftell(file_.get());
      fileSize = size > 0 ? uint64_t(size) : 0;
    }
    std::rewind(file_.get());
    layout_.format = "JPEG XL";
    layout_.bitsPerSample = 8;

    std::unique_ptr<JxlDecoder, DecoderDestroy> decoder(jxl_->create(nullptr));
    if (!decoder) throw std::bad_alloc();
    if (jxl_->subscribe(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        jxl_->unpremultiply(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS) {
      error = "cannot be read: libjxl refused its settings";
      return false;
    }
    const bool decoded = Decode(decoder.get(), fileSize, error);
    // The decoder goes first: it may still point into input_.
    decoder.reset();
    input_ = {};
    file_.reset();
    return decoded;
  }

  uint64_t HeldBytes() const override { return pixels_.size(); }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    const size_t rowBytes = size_t(layout_.columns) * size_t(Planes());
    std::memcpy(out, pixels_.data() + size_t(row) * rowBytes, rowBytes);
    return true;
  }

 private:
  // The decoder's events, each answered in turn, up to the first frame as
  // displayed, which is all the export needs.
  bool Decode(JxlDecoder* decoder, uint64_t fileSize, std::string& error) {
    JxlPixelFormat format{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlBasicInfo info{};
    bool haveInfo = false;
    // Debian's libjxl prints why it failed, a line for every function the
    // failure passed through; the first line, the cause, goes into the message.
    StandardErrorCapture libjxlSays;
    for (;;) {
      bool ok = false;
      switch (jxl_->process(decoder)) {
        case JXL_DEC_NEED_MORE_INPUT: ok = FeedInput(decoder, haveInfo, error); break;
        case JXL_DEC_BASIC_INFO:
          if (jxl_->basicInfo(decoder, &info) != JXL_DEC_SUCCESS) {
            error = "is not a readable JPEG XL file: its header is damaged";
            return false;
          }
          haveInfo = true;
          ok = TakeBasicInfo(info, fileSize, format, error);
          break;
        case JXL_DEC_FRAME: ok = TakeFrameHeader(decoder, info, error); break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: ok = SetOutBuffer(decoder, format, error); break;
        case JXL_DEC_FULL_IMAGE:
          if (pixels_.empty()) {
            error = "cannot be read: libjxl gave no pixels";
            return false;
          }
          return true;
        case JXL_DEC_SUCCESS: error = "is a JPEG XL file without an image"; return false;
        default: {
          const std::string cause = libjxlSays.FirstLine();
          error = haveInfo ? "is a corrupt JPEG XL file: libjxl cannot decode its image data"
                           : "is not a readable JPEG XL file: libjxl cannot read its header";
          if (!cause.empty()) error += " (" + cause + ")";
          return false;
        }
      }
      if (!ok) return false;
    }
  }

  // Hands the decoder the next piece of the file, after the bytes it kept.
  bool FeedInput(JxlDecoder* decoder, bool haveInfo, std::string& error) {
    const size_t kept = jxl_->releaseInput(decoder);
    if (ended_) {
      error = haveInfo ? "is truncated: the JPEG XL data ends before the image is complete"
                       : "is truncated: the JPEG XL header ends early";
      return false;
    }
    input_.erase(input_.begin(), input_.end() - std::ptrdiff_t(std::min(kept, input_.size())));
    const size_t before = input_.size();
    input_.resize(before + kPiece);
    const size_t got = std::fread(input_.data() + before, 1, kPiece, file_.get());
    input_.resize(before + got);
    if (got < kPiece) {
      if (std::ferror(file_.get())) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
      }
      ended_ = true;
    }
    if (jxl_->setInput(decoder, input_.data(), input_.size()) != JXL_DEC_SUCCESS) {
      error = "cannot be read: libjxl took no more input";
      return false;
    }
    return true;
  }

  bool TakeFrameHeader(JxlDecoder* decoder, const JxlBasicInfo& info, std::string& error) {
    JxlFrameHeader frame{};
    if (jxl_->frameHeader(decoder, &frame) != JXL_DEC_SUCCESS) {
      error = "is not a readable JPEG XL file: a frame header is damaged";
      return false;
    }
    return CheckFrame(frame.layer_info.xsize, frame.layer_info.ysize, info, error);
  }

  bool SetOutBuffer(JxlDecoder* decoder, const JxlPixelFormat& format, std::string& error) {
    size_t bytes = 0;
    if (jxl_->outBufferSize(decoder, &format, &bytes) != JXL_DEC_SUCCESS ||
        bytes != size_t(layout_.columns) * size_t(layout_.rows) * size_t(Planes())) {
      error = "cannot be read: libjxl asks for an output buffer of another size than its image";
      return false;
    }
    pixels_.assign(bytes, 0);
    if (jxl_->setOutBuffer(decoder, &format, pixels_.data(), pixels_.size()) != JXL_DEC_SUCCESS) {
      error = "cannot be read: libjxl refused the output buffer";
      return false;
    }
    return true;
  }

  // The image's size (upright, as libjxl turns it), planes and memory.
  bool TakeBasicInfo(const JxlBasicInfo& info, uint64_t fileSize, JxlPixelFormat& format, std::string& error) {
    uint64_t columns = info.xsize, rows = info.ysize;
    // Orientations 5 to 8 exchange the sides.
    if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(columns, rows);
    if (!CheckDeclaredSize(int64_t(columns), int64_t(rows), 0, 0, 0, error)) return false;
    layout_.columns = int32_t(columns);
    layout_.rows = int32_t(rows);
    const bool gray = info.num_color_channels == 1;
    layout_.model = gray ? ColorModel::Gray : ColorModel::RGB;
    layout_.colorPlanes = gray ? 1 : 3;
    layout_.hasAlpha = info.alpha_bits > 0;
    format.num_channels = uint32_t(Planes());
    // The decoder's planes: every colour and extra channel, 32-bit floats,
    // for the frame and for the canvas it is blended onto.
    channels_ = uint64_t(info.num_color_channels) + info.num_extra_channels;
    DecodeMemory memory;
    memory.Add({columns, rows, uint64_t(Planes())}).Add({columns, rows, channels_, 4, 2}).Add({fileSize});
    if (!memory.Check(
            "is a JPEG XL file of " + std::to_string(columns) + " x " + std::to_string(rows) + " pixels, whose buffers",
            error))
      return false;
    // libjxl ends the process (SIGILL) when some of its allocations fail, as
    // they do under an address-space limit: the whole need is asked first.
    if (!AddressSpaceLeft(memory.Bytes())) {
      error = OutOfMemoryText(memory.Bytes());
      return false;
    }
    fileSize_ = fileSize;
    return true;
  }

  // A frame may be larger than the image (cropped when displayed).
  bool CheckFrame(uint64_t columns, uint64_t rows, const JxlBasicInfo& info, std::string& error) const {
    if (columns <= info.xsize && rows <= info.ysize) return true;
    return DecodeMemory()
        .Add({uint64_t(layout_.columns), uint64_t(layout_.rows), uint64_t(Planes())})
        .Add({columns, rows, channels_, 4, 2})
        .Add({fileSize_})
        .Check("is a JPEG XL file with a frame of " + std::to_string(columns) + " x " + std::to_string(rows) +
                   " pixels, whose buffers",
               error);
  }

  const JxlFunctions* jxl_ = nullptr;
  std::unique_ptr<FILE, FileClose> file_;  // while opening
  std::vector<uint8_t> input_;             // bytes read and not yet taken by the decoder
  bool ended_ = false;                     // the file's last byte is in input_
  std::vector<uint8_t> pixels_;            // the image, Planes() samples a pixel
  uint64_t channels_ = 0;
  uint64_t fileSize_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> OpenJxlFile(const std::string& path, std::string& error) {
  return OpenWith<JxlReader>(path, error);
}

}  // namespace glyphmill::cli
