// The image as it is meant to be seen: rows stored turned or mirrored (an
// EXIF or TIFF orientation other than 1) are read whole and served upright.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "ReaderSupport.h"
#include "images/ImageFile.h"

namespace glyphmill::cli {
namespace {

class UprightReader final : public ImageReader {
 public:
  explicit UprightReader(std::unique_ptr<ImageReader> stored) : stored_(std::move(stored)) { TakeLayout(); }

  bool ReadAsGray() override {
    if (decoded_) return false;
    const bool gray = stored_->ReadAsGray();
    TakeLayout();
    return gray;
  }
  uint64_t HeldBytes() const override { return PixelBytes(*stored_) + stored_->HeldBytes(); }

  static uint64_t PixelBytes(const ImageReader& stored) {
    return uint64_t(stored.Columns()) * uint64_t(stored.Rows()) * uint64_t(stored.Planes());
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    if (!decoded_ && !DecodeAll()) return false;
    const int32_t width = stored_->Columns(), height = stored_->Rows();
    const size_t planes = size_t(stored_->Planes());
    for (int32_t x = 0; x < layout_.columns; ++x) {
      // Where the upright pixel (x, row) stands in the stored image.
      int32_t sx = x, sy = row;
      switch (orientation_) {
        case 2: sx = width - 1 - x; break;  // mirrored left to right
        case 3:
          sx = width - 1 - x;
          sy = height - 1 - row;
          break;                               // turned half round
        case 4: sy = height - 1 - row; break;  // mirrored top to bottom
        case 5:
          sx = row;
          sy = x;
          break;  // transposed
        case 6:
          sx = row;
          sy = height - 1 - x;
          break;  // to be turned clockwise
        case 7:
          sx = width - 1 - row;
          sy = height - 1 - x;
          break;  // transversed
        case 8:
          sx = width - 1 - row;
          sy = x;
          break;  // to be turned anticlockwise
        default: break;
      }
      std::memcpy(out + size_t(x) * planes, pixels_.data() + (size_t(sy) * size_t(width) + size_t(sx)) * planes,
                  planes);
    }
    return true;
  }

 private:
  void TakeLayout() {
    layout_ = stored_->Layout();
    orientation_ = layout_.orientation;
    if (orientation_ >= 5) std::swap(layout_.rows, layout_.columns);
    layout_.orientation = 1;
  }

  bool DecodeAll() {
    const size_t rowBytes = size_t(stored_->Columns()) * size_t(stored_->Planes());
    pixels_.resize(rowBytes * size_t(stored_->Rows()));
    for (int32_t r = 0; r < stored_->Rows(); ++r) {
      if (!stored_->ReadRow(r, pixels_.data() + size_t(r) * rowBytes)) {
        error_ = stored_->Error();
        return false;
      }
    }
    decoded_ = true;
    return true;
  }

  std::unique_ptr<ImageReader> stored_;
  int orientation_ = 1;
  bool decoded_ = false;
  std::vector<uint8_t> pixels_;
};

}  // namespace

std::unique_ptr<ImageReader> UprightImage(std::unique_ptr<ImageReader> reader, std::string& error) {
  const int orientation = reader->Layout().orientation;
  if (orientation < 2 || orientation > 8) return reader;
  // The whole image is held to turn it, while the reader it comes from (a
  // resizing, a decoder) still holds its own buffers, and the export its
  // rows: the decode limit covers them together.
  if (!DecodeMemory()
           .Add({UprightReader::PixelBytes(*reader)})
           .Add({reader->HeldBytes()})
           .Add({uint64_t(reader->Columns()) + uint64_t(reader->Rows()), uint64_t(reader->Planes()), 4})
           .Check(
               "is an image stored turned (orientation " + std::to_string(orientation) + "), whose pixels and buffers",
               error))
    return nullptr;
  return std::make_unique<UprightReader>(std::move(reader));
}

}  // namespace glyphmill::cli
