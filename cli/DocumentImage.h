// The document the host holds: a file's pixels in a chosen mode, served one
// row at a time to the host's band callback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ModeConversion.h"
#include "PrefetchedImage.h"
#include "TextColours.h"
#include "images/ImageFile.h"

namespace glyphmill::cli {

class DocumentImage final : public gmhost::ImageSource {
 public:
  // `mode` is the host's image mode; `keepAlpha` adds the file's alpha (when
  // it has one) as the last plane, and without it the file's pixels are
  // flattened onto `background`, as the host flattens an image. `invert`
  // turns every colour sample v of the document into 255 - v (alpha stays).
  // `decodeAhead` decodes the file on a thread of its own while the host
  // works; false reads it on the host's thread. A document whose planes are
  // the file's gray (grayscale, duotone, bitmap) takes the gray the format
  // defines where it has one (ReadAsGray).
  DocumentImage(std::unique_ptr<ImageReader> reader, int16_t mode, bool keepAlpha, bool decodeAhead = true,
                Rgb background = {255, 255, 255}, bool invert = false);

  int32_t Rows() const override { return reader_->Rows(); }
  int32_t Columns() const override { return reader_->Columns(); }
  int32_t Planes() const override { return colorPlanes_ + (keepAlpha_ ? 1 : 0); }
  bool ReadRow(int32_t row, uint8_t* out) override;
  std::string Error() const override { return fileRows_->Error(); }

  // The colour tables of an indexed document.
  const Palette& Luts() const { return luts_; }
  const ImageLayout& FileLayout() const { return reader_->Layout(); }

  // Opens the file once more, at the document's size, for the colours of its
  // pixels; null when it cannot.
  using ColourReaderSource = std::function<std::unique_ptr<ImageReader>()>;

  // --color: each row's colours, those of its pixels flattened as the
  // document's are and not inverted, are kept in `colours` as the row is
  // read. A reader that serves the format's own gray (a colour JPEG's luma)
  // has no colours in its rows: they come from a second reader of the file,
  // `openColourReader`'s, decoded on a thread of its own. Call before the
  // first row is read.
  void KeepColours(std::shared_ptr<TextColours> colours, const ColourReaderSource& openColourReader);

 private:
  bool ReadDocumentRow(int32_t row, uint8_t* out);
  void InvertColours(uint8_t* row) const;
  // The colours of `row` into colours_: from the colour reader, the file's
  // row (fileRow_), or, passed through, the gray document row `out`.
  void KeepRowColours(int32_t row, const uint8_t* out);

  std::unique_ptr<ImageReader> reader_;
  // The file's rows, decoded ahead on a thread of their own while the module
  // converts and writes; conversions to the document's mode stay on the
  // host's thread, so that the two threads share the work.
  std::unique_ptr<PrefetchedImage> prefetched_;
  gmhost::ImageSource* fileRows_;  // prefetched_, or the reader itself
  int16_t mode_;
  bool keepAlpha_;
  bool flatten_;  // the file has alpha, and the document does not keep it
  Rgb background_;
  ImageLayout flatLayout_;                      // the model a pixel is flattened in: the file's, or RGB for an index
  std::array<uint8_t, 4> backgroundSamples_{};  // the background in that model
  std::vector<uint8_t> flatPixel_;
  bool invert_;
  bool passThrough_;
  int32_t colorPlanes_;
  Palette luts_;
  std::vector<uint8_t> fileRow_;
  bool servesOwnGray_ = false;  // the reader turned a colour file into its own gray
  std::shared_ptr<TextColours> colours_;
  std::unique_ptr<ImageReader> colourReader_;  // the colours of a reader that serves its own gray
  std::vector<uint8_t> colourFileRow_;
  std::vector<uint8_t> rowColours_;  // red, green, blue a pixel
};

}  // namespace glyphmill::cli
