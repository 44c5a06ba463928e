// GIF through giflib, loaded when the first GIF file is read: the first frame on the logical screen, decoded whole
// when the file is opened, so that a file whose data ends early or is
// damaged is refused before anything is exported.
//
// A single-frame GIF is an Indexed Color document with the frame's colour
// table (its own or the file's); the first frame of an animation comes as
// RGB. Pixels of the screen that the frame does not cover hold the
// background index; only the frame's indices are kept, so a small frame on
// a large screen costs the frame's memory, not the screen's. A transparent colour index makes an alpha plane: 0 for
// pixels of that index, 255 for the others.
#include <gif_lib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

// giflib's functions, bound when the first GIF file is read: linked, the
// library would be mapped and bound at every start of the command.
struct GifFunctions : LibraryFunctions {
  GifFunctions() : LibraryFunctions({"libgif.so.7", "libgif7"}) {}
  Function<decltype(&DGifOpen)> open{this, "DGifOpen"};
  Function<decltype(&DGifCloseFile)> closeFile{this, "DGifCloseFile"};
  Function<decltype(&DGifGetRecordType)> getRecordType{this, "DGifGetRecordType"};
  Function<decltype(&DGifGetImageDesc)> getImageDesc{this, "DGifGetImageDesc"};
  Function<decltype(&DGifGetLine)> getLine{this, "DGifGetLine"};
  Function<decltype(&DGifGetExtension)> getExtension{this, "DGifGetExtension"};
  Function<decltype(&DGifGetExtensionNext)> getExtensionNext{this, "DGifGetExtensionNext"};
  Function<decltype(&DGifExtensionToGCB)> extensionToGcb{this, "DGifExtensionToGCB"};
  Function<decltype(&DGifGetCode)> getCode{this, "DGifGetCode"};
  Function<decltype(&DGifGetCodeNext)> getCodeNext{this, "DGifGetCodeNext"};
  Function<decltype(&GifErrorString)> errorString{this, "GifErrorString"};
};

// Once Open has bound them.
const GifFunctions& Gif() { return LoadedOnce<GifFunctions>(); }

struct GifInput {
  FILE* file = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;
  bool ranOut = false;  // a read found fewer bytes than it asked for
};

extern "C" int GifRead(GifFileType* gif, GifByteType* data, int size) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const size_t got = size > 0 ? std::fread(data, 1, size_t(size), in->file) : 0;
  in->position += got;
  if (got < size_t(size > 0 ? size : 0)) in->ranOut = true;
  return int(got);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    Gif().closeFile(gif, &ignored);
  }
};

// Row of the frame that the n-th decoded line belongs to.
int32_t FrameRow(int32_t line, int32_t height, bool interlaced) {
  if (!interlaced) return line;
  // Four passes: every 8th row from 0, every 8th from 4, every 4th from 2,
  // every 2nd from 1.
  static const int32_t kStart[] = {0, 4, 2, 1};
  static const int32_t kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const int32_t rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (line < rows) return kStart[pass] + line * kStep[pass];
    line -= rows;
  }
  return -1;
}

class GifReader final : public ImageReader {
 public:
  bool Open(const std::string& path, std::string& error) {
    if (!LoadOnce<GifFunctions>("GIF", error)) return false;
    GifInput input;
    input.file = std::fopen(path.c_str(), "rb");
    if (!input.file) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    if (std::fseek(input.file, 0, SEEK_END) == 0) {
      const long size = std::ftell(input.file);
      input.size = size > 0 ? uint64_t(size) : 0;
    }
    std::rewind(input.file);
    const bool ok = Decode(input, error);
    std::fclose(input.file);
    return ok;
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    const size_t columns = size_t(layout_.columns);
    const bool inFrame = row >= frame_.Top && row < frame_.Top + frame_.Height;
    const uint8_t* in = inFrame ? indices_.data() + size_t(row - frame_.Top) * size_t(frame_.Width) : nullptr;
    const size_t planes = size_t(Planes());
    const Palette& p = palette_;
    for (size_t x = 0; x < columns; ++x) {
      const bool covered = in && x >= size_t(frame_.Left) && x < size_t(frame_.Left) + size_t(frame_.Width);
      const uint8_t index = covered ? in[x - size_t(frame_.Left)] : background_;
      uint8_t* pixel = out + x * planes;
      if (layout_.model == ColorModel::Indexed) {
        pixel[0] = index;
      } else {
        pixel[0] = p.red[index];
        pixel[1] = p.green[index];
        pixel[2] = p.blue[index];
      }
      if (layout_.hasAlpha) pixel[planes - 1] = index == transparentIndex_ ? 0 : 255;
    }
    return true;
  }

 private:
  bool Decode(GifInput& input, std::string& error) {
    int code = 0;
    std::unique_ptr<GifFileType, GifClose> gif(Gif().open(&input, GifRead, &code));
    if (!gif) {
      error = input.ranOut ? "is truncated: the GIF header ends early" : "is not a readable GIF file: " + Message(code);
      return false;
    }
    layout_.format = "GIF";
    layout_.bitsPerSample = 8;
    const int32_t width = gif->SWidth, height = gif->SHeight;
    // The screen only sets the size; the frame's indices are what is kept.
    if (!CheckDeclaredSize(width, height, 0, input.size, 0, error)) return false;
    int transparent = NO_TRANSPARENT_COLOR;
    if (!FindFirstFrame(*gif, input, transparent, error)) return false;
    if (Gif().getImageDesc(gif.get()) == GIF_ERROR) return Failed(*gif, input, error);
    const GifImageDesc frame = gif->Image;
    if (!CheckFrame(frame, width, height, input.size, error) || !TakeColorTable(*gif, error)) return false;
    if (!ReadFrame(*gif, input, error)) return false;

    layout_.rows = height;
    layout_.columns = width;
    layout_.model = MoreFrames(*gif) ? ColorModel::RGB : ColorModel::Indexed;
    layout_.colorPlanes = layout_.model == ColorModel::RGB ? 3 : 1;
    layout_.hasAlpha = transparent >= 0 && transparent < 256;
    transparentIndex_ = layout_.hasAlpha ? transparent : -1;
    palette_ = layout_.palette;
    if (layout_.model == ColorModel::RGB) layout_.palette = {};
    return true;
  }

  // Passes the extensions up to the first frame; the graphic control block
  // before it names its `transparent` colour.
  bool FindFirstFrame(GifFileType& gif, const GifInput& input, int& transparent, std::string& error) {
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (Gif().getRecordType(&gif, &record) == GIF_ERROR) return Failed(gif, input, error);
      if (record == TERMINATE_RECORD_TYPE) {
        error = "is a GIF file without an image";
        return false;
      }
      if (record == IMAGE_DESC_RECORD_TYPE) return true;
      if (record != EXTENSION_RECORD_TYPE) {
        error = "is a corrupt GIF file: a record of unknown type";
        return false;
      }
      int function = 0;
      GifByteType* block = nullptr;
      if (Gif().getExtension(&gif, &function, &block) == GIF_ERROR) return Failed(gif, input, error);
      if (function == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
        GraphicsControlBlock control{};
        if (Gif().extensionToGcb(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      while (block)
        if (Gif().getExtensionNext(&gif, &block) == GIF_ERROR) return Failed(gif, input, error);
    }
  }

  // The frame lies on the screen, its pixels fit in the file and in the
  // decode limit.
  static bool CheckFrame(const GifImageDesc& frame, int32_t width, int32_t height, uint64_t fileSize,
                         std::string& error) {
    if (frame.Left < 0 || frame.Top < 0 || int64_t(frame.Left) + frame.Width > width ||
        int64_t(frame.Top) + frame.Height > height) {
      error = "is a corrupt GIF file: its first frame (" + std::to_string(frame.Width) + " x " +
              std::to_string(frame.Height) + " at " + std::to_string(frame.Left) + ", " + std::to_string(frame.Top) +
              ") lies outside the " + std::to_string(width) + " x " + std::to_string(height) + " image";
      return false;
    }
    // The frame's pixels must fit in the file: at most 8 one-bit codes a
    // byte, each of at most 4096 pixels.
    if (uint64_t(frame.Width) * uint64_t(frame.Height) / (8u * 4096u) > fileSize) {
      error = "claims a frame of " + std::to_string(frame.Width) + " x " + std::to_string(frame.Height) +
              " pixels, more than its " + std::to_string(fileSize) +
              " bytes can hold: the file is truncated or its header is wrong";
      return false;
    }
    return true;
  }

  // The frame's colour table (its own or the file's) as the palette.
  bool TakeColorTable(const GifFileType& gif, std::string& error) {
    const ColorMapObject* colors = gif.Image.ColorMap ? gif.Image.ColorMap : gif.SColorMap;
    if (!colors || !colors->Colors || colors->ColorCount <= 0) {
      error = "is a GIF file without a colour table";
      return false;
    }
    layout_.palette.count = colors->ColorCount < 256 ? colors->ColorCount : 256;
    for (int i = 0; i < layout_.palette.count; ++i) {
      layout_.palette.red[size_t(i)] = colors->Colors[i].Red;
      layout_.palette.green[size_t(i)] = colors->Colors[i].Green;
      layout_.palette.blue[size_t(i)] = colors->Colors[i].Blue;
    }
    return true;
  }

  // Decodes the frame's indices, in their rows when it is interlaced.
  bool ReadFrame(GifFileType& gif, const GifInput& input, std::string& error) {
    const GifImageDesc frame = gif.Image;
    // One byte of palette index a pixel of the frame, and a line.
    if (!DecodeMemory()
             .Add({uint64_t(frame.Width), uint64_t(frame.Height)})
             .Add({uint64_t(frame.Width)})
             .Check("is a GIF file whose first frame (" + std::to_string(frame.Width) + " x " +
                        std::to_string(frame.Height) + " pixels)",
                    error))
      return false;
    background_ = uint8_t(gif.SBackGroundColor & 0xFF);
    frame_.Left = frame.Left, frame_.Top = frame.Top, frame_.Width = frame.Width, frame_.Height = frame.Height;
    if (frame.Width > 0 && frame.Height > 0) {
      indices_.assign(size_t(frame.Width) * size_t(frame.Height), 0);
      std::vector<GifPixelType> line(size_t(frame.Width));
      for (int32_t n = 0; n < frame.Height; ++n) {
        if (Gif().getLine(&gif, line.data(), frame.Width) == GIF_ERROR) return Failed(gif, input, error);
        const int32_t row = FrameRow(n, frame.Height, frame.Interlace);
        std::memcpy(indices_.data() + size_t(row) * size_t(frame.Width), line.data(), line.size());
      }
      return true;
    }
    // A frame without pixels: its (empty) data still has to be passed over.
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (Gif().getCode(&gif, &codeSize, &block) == GIF_ERROR) return Failed(gif, input, error);
    while (block)
      if (Gif().getCodeNext(&gif, &block) == GIF_ERROR) return Failed(gif, input, error);
    return true;
  }

  // Whether another frame follows the first. What comes after the frame the
  // export uses is only looked through, so a damaged tail does not refuse a
  // whole picture.
  static bool MoreFrames(GifFileType& gif) {
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (Gif().getRecordType(&gif, &record) == GIF_ERROR) return false;
      if (record == IMAGE_DESC_RECORD_TYPE) return true;
      if (record != EXTENSION_RECORD_TYPE) return false;
      int function = 0;
      GifByteType* block = nullptr;
      if (Gif().getExtension(&gif, &function, &block) == GIF_ERROR) return false;
      while (block)
        if (Gif().getExtensionNext(&gif, &block) == GIF_ERROR) return false;
    }
  }

  static std::string Message(int code) {
    const char* text = Gif().errorString(code);
    return text ? text : "error " + std::to_string(code);
  }

  bool Failed(const GifFileType& gif, const GifInput& input, std::string& error) {
    indices_.clear();
    if (input.ranOut || gif.Error == D_GIF_ERR_READ_FAILED)
      error = "is truncated: the GIF data ends early";
    else if (gif.Error == D_GIF_ERR_EOF_TOO_SOON)
      error = "is truncated or corrupt: the GIF image data ends before the frame is complete";
    else
      error = "is a corrupt GIF file: " + Message(gif.Error);
    return false;
  }

  std::vector<uint8_t> indices_;  // the first frame, one palette index a pixel
  struct {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  } frame_;                 // where it lies on the screen
  uint8_t background_ = 0;  // the index of the screen around it
  Palette palette_;         // the frame's colours, for RGB rows too
  int transparentIndex_ = -1;
};

}  // namespace

std::unique_ptr<ImageReader> OpenGifFile(const std::string& path, std::string& error) {
  return OpenWith<GifReader>(path, error);
}

}  // namespace glyphmill::cli
