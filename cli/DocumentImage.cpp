#include "DocumentImage.h"

#include <cstring>

#include "ModeConversion.h"
#include "host/PIExport.h"

namespace glyphmill::cli {

DocumentImage::DocumentImage(std::unique_ptr<ImageReader> reader, int16_t mode, bool keepAlpha, bool decodeAhead)
    : reader_(std::move(reader)), mode_(mode) {
  const bool grayDocument = mode == plugInModeGrayScale || mode == plugInModeDuotone || mode == plugInModeBitmap;
  if (grayDocument) reader_->ReadAsGray();
  const ImageLayout& layout = reader_->Layout();
  keepAlpha_ = keepAlpha && layout.hasAlpha;
  colorPlanes_ = ColorPlanesForMode(mode, layout);
  // Rows of the file's own mode go to the host as they are, when the planes match.
  passThrough_ = mode == DefaultMode(layout.model) && keepAlpha_ == layout.hasAlpha;
  if (mode == plugInModeIndexedColor) {
    if (layout.model == ColorModel::Indexed) {
      luts_ = layout.palette;
    } else if (layout.model == ColorModel::Gray || layout.model == ColorModel::Bitmap) {
      luts_ = GrayPalette();
    } else {
      luts_ = CubePalette();
    }
  }
  if (!passThrough_) fileRow_.assign(size_t(reader_->Columns()) * size_t(reader_->Planes()), 0);
  if (decodeAhead) prefetched_ = std::make_unique<PrefetchedImage>(*reader_);
  fileRows_ = prefetched_ ? static_cast<gmhost::ImageSource*>(prefetched_.get()) : reader_.get();
}

bool DocumentImage::ReadRow(int32_t row, uint8_t* out) {
  if (passThrough_) return fileRows_->ReadRow(row, out);
  if (!fileRows_->ReadRow(row, fileRow_.data())) return false;
  const ImageLayout& layout = reader_->Layout();
  const size_t inPlanes = size_t(reader_->Planes());
  const size_t outPlanes = size_t(Planes());
  // The common conversion, RGB to gray, a row at a time.
  if (layout.model == ColorModel::RGB && (mode_ == plugInModeGrayScale || mode_ == plugInModeDuotone)) {
    RgbRowToGray(fileRow_.data(), size_t(reader_->Columns()), inPlanes, out, outPlanes);
    if (keepAlpha_)
      for (size_t x = 0; x < size_t(reader_->Columns()); ++x)
        out[x * outPlanes + size_t(colorPlanes_)] = fileRow_[x * inPlanes + size_t(layout.colorPlanes)];
    return true;
  }
  for (size_t x = 0; x < size_t(reader_->Columns()); ++x) {
    const uint8_t* pixel = fileRow_.data() + x * inPlanes;
    uint8_t* target = out + x * outPlanes;
    ConvertPixel(layout, mode_, pixel, target);
    if (keepAlpha_) target[colorPlanes_] = pixel[layout.colorPlanes];
  }
  return true;
}

}  // namespace glyphmill::cli
