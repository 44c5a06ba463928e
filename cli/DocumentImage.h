// The document the host holds: a file's pixels in a chosen mode, served one
// row at a time to the host's band callback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "images/ImageFile.h"
#include "PrefetchedImage.h"

namespace glyphmill::cli {

class DocumentImage final : public gmhost::ImageSource {
 public:
  // `mode` is the host's image mode; `keepAlpha` adds the file's alpha (when
  // it has one) as the last plane. `decodeAhead` decodes the file on a thread
  // of its own while the host works; false reads it on the host's thread.
  // A document whose planes are the file's gray (grayscale, duotone, bitmap)
  // takes the gray the format defines where it has one (ReadAsGray).
  DocumentImage(std::unique_ptr<ImageReader> reader, int16_t mode, bool keepAlpha, bool decodeAhead = true);

  int32_t Rows() const override { return reader_->Rows(); }
  int32_t Columns() const override { return reader_->Columns(); }
  int32_t Planes() const override { return colorPlanes_ + (keepAlpha_ ? 1 : 0); }
  bool ReadRow(int32_t row, uint8_t* out) override;
  std::string Error() const override { return fileRows_->Error(); }

  // The colour tables of an indexed document.
  const Palette& Luts() const { return luts_; }
  const ImageLayout& FileLayout() const { return reader_->Layout(); }

 private:
  std::unique_ptr<ImageReader> reader_;
  // The file's rows, decoded ahead on a thread of their own while the module
  // converts and writes; conversions to the document's mode stay on the
  // host's thread, so that the two threads share the work.
  std::unique_ptr<PrefetchedImage> prefetched_;
  gmhost::ImageSource* fileRows_;  // prefetched_, or the reader itself
  int16_t mode_;
  bool keepAlpha_;
  bool passThrough_;
  int32_t colorPlanes_;
  Palette luts_;
  std::vector<uint8_t> fileRow_;
};

}  // namespace glyphmill::cli
