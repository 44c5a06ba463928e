#include "DocumentImage.h"

#include <cstring>
#include <vector>

#include "ModeConversion.h"
#include "gmhost/Flatten.h"
#include "host/PIExport.h"

namespace glyphmill::cli {

DocumentImage::DocumentImage(std::unique_ptr<ImageReader> reader, int16_t mode, bool keepAlpha, bool decodeAhead,
                             Rgb background, bool invert)
    : reader_(std::move(reader)), mode_(mode), background_(background), invert_(invert) {
  const bool grayDocument = mode == plugInModeGrayScale || mode == plugInModeDuotone || mode == plugInModeBitmap;
  const ColorModel fileModel = reader_->Layout().model;
  if (grayDocument && reader_->ReadAsGray())
    servesOwnGray_ = fileModel != ColorModel::Gray && fileModel != ColorModel::Bitmap;
  const ImageLayout& layout = reader_->Layout();
  keepAlpha_ = keepAlpha && layout.hasAlpha;
  flatten_ = layout.hasAlpha && !keepAlpha_;
  // A pixel is blended over the background in the file's own model where its
  // samples mix linearly (gray, RGB, CMYK, Lab, multichannel); an index is
  // blended as the RGB colour it stands for, so that document is RGB-made.
  const bool flattenAsRgb = flatten_ && layout.model == ColorModel::Indexed;
  flatLayout_ = layout;
  if (flattenAsRgb) {
    flatLayout_.model = ColorModel::RGB;
    flatLayout_.colorPlanes = 3;
  }
  if (flatten_) {
    switch (flatLayout_.model) {
      case ColorModel::RGB: backgroundSamples_ = {background_.r, background_.g, background_.b, 0}; break;
      case ColorModel::CMYK: RgbToCmyk(background_, backgroundSamples_.data()); break;
      case ColorModel::Lab: RgbToLab(background_, backgroundSamples_.data()); break;
      default: backgroundSamples_.fill(RgbToGray(background_)); break;  // gray, bitmap, the planes of multichannel
    }
  }
  colorPlanes_ = ColorPlanesForMode(mode, flatten_ ? flatLayout_ : layout);
  // Rows of the file's own mode go to the host as they are, when the planes match.
  passThrough_ = mode == DefaultMode(layout.model) && keepAlpha_ == layout.hasAlpha && !invert_;
  if (mode == plugInModeIndexedColor) {
    if (layout.model == ColorModel::Indexed && !flattenAsRgb) {
      luts_ = layout.palette;
    } else if (layout.model == ColorModel::Gray || layout.model == ColorModel::Bitmap) {
      luts_ = GrayPalette();
    } else {
      luts_ = CubePalette();
    }
  }
  if (!passThrough_) fileRow_.assign(size_t(reader_->Columns()) * size_t(reader_->Planes()), 0);
  if (flatten_) flatPixel_.assign(size_t(flatLayout_.colorPlanes) > 4 ? size_t(flatLayout_.colorPlanes) : 4, 0);
  if (decodeAhead) prefetched_ = std::make_unique<PrefetchedImage>(*reader_);
  fileRows_ = prefetched_ ? static_cast<gmhost::ImageSource*>(prefetched_.get()) : reader_.get();
}

void DocumentImage::KeepColours(std::shared_ptr<TextColours> colours, const ColourReaderSource& openColourReader) {
  colours_ = std::move(colours);
  if (!colours_) return;
  rowColours_.assign(size_t(Columns()) * 3, 0);
  if (!servesOwnGray_) return;
  colourReader_ = openColourReader ? openColourReader() : nullptr;
  // Rows the same as the document's, or no colours.
  if (colourReader_ && (colourReader_->Columns() != Columns() || colourReader_->Rows() != Rows()))
    colourReader_.reset();
  if (!colourReader_) return;
  colourFileRow_.assign(size_t(colourReader_->Columns()) * size_t(colourReader_->Planes()), 0);
  // The file is decoded twice, for its gray and for its colours: each on a
  // thread of its own, from now on, so that the two take the time of one.
  auto colourAhead = std::make_unique<PrefetchedReader>(std::move(colourReader_));
  colourAhead->Start();
  colourReader_ = std::move(colourAhead);
  if (!prefetched_) {
    prefetched_ = std::make_unique<PrefetchedImage>(*reader_);
    fileRows_ = prefetched_.get();
  }
  prefetched_->Start();
}

void DocumentImage::KeepRowColours(int32_t row, const uint8_t* out) {
  const size_t columns = size_t(Columns());
  uint8_t* rgb = rowColours_.data();
  if (passThrough_ && !servesOwnGray_) {
    // A gray file's row as it is: gray colours.
    for (size_t x = 0; x < columns; ++x, rgb += 3) rgb[0] = rgb[1] = rgb[2] = out[x];
    colours_->KeepRow(row, rowColours_.data(), int32_t(columns));
    return;
  }
  const uint8_t* pixels = fileRow_.data();
  const ImageLayout* layout = &reader_->Layout();
  if (servesOwnGray_) {
    // A row the colour reader cannot give goes without colour; the export goes on.
    if (!colourReader_ || !colourReader_->ReadRow(row, colourFileRow_.data())) return;
    pixels = colourFileRow_.data();
    layout = &colourReader_->Layout();
  }
  const size_t planes = size_t(layout->colorPlanes) + (layout->hasAlpha ? 1 : 0);
  for (size_t x = 0; x < columns; ++x, pixels += planes, rgb += 3) {
    Rgb c = PixelToRgb(layout->model, pixels, layout->colorPlanes, layout->palette);
    if (layout->hasAlpha) {
      const unsigned alpha = pixels[layout->colorPlanes];
      c = {gmhost::Over(c.r, background_.r, alpha), gmhost::Over(c.g, background_.g, alpha),
           gmhost::Over(c.b, background_.b, alpha)};
    }
    rgb[0] = c.r;
    rgb[1] = c.g;
    rgb[2] = c.b;
  }
  colours_->KeepRow(row, rowColours_.data(), int32_t(columns));
}

bool DocumentImage::ReadRow(int32_t row, uint8_t* out) {
  if (!ReadDocumentRow(row, out)) return false;
  if (colours_) KeepRowColours(row, out);
  return true;
}

bool DocumentImage::ReadDocumentRow(int32_t row, uint8_t* out) {
  if (passThrough_) return fileRows_->ReadRow(row, out);
  if (!fileRows_->ReadRow(row, fileRow_.data())) return false;
  const ImageLayout& layout = reader_->Layout();
  const size_t inPlanes = size_t(reader_->Planes());
  const size_t outPlanes = size_t(Planes());
  const size_t columns = size_t(reader_->Columns());
  if (flatten_) {
    // Each pixel over the background, in the model of flatLayout_.
    const size_t flatPlanes = size_t(flatLayout_.colorPlanes);
    std::vector<uint8_t>& flat = flatPixel_;
    for (size_t x = 0; x < columns; ++x) {
      const uint8_t* pixel = fileRow_.data() + x * inPlanes;
      const unsigned alpha = pixel[layout.colorPlanes];
      if (layout.model == ColorModel::Indexed) {
        const Rgb c = PixelToRgb(layout.model, pixel, layout.colorPlanes, layout.palette);
        flat[0] = c.r;
        flat[1] = c.g;
        flat[2] = c.b;
      } else {
        std::memcpy(flat.data(), pixel, flatPlanes);
      }
      for (size_t k = 0; k < flatPlanes; ++k) flat[k] = gmhost::Over(flat[k], backgroundSamples_[k < 4 ? k : 0], alpha);
      ConvertPixel(flatLayout_, mode_, flat.data(), out + x * outPlanes);
    }
    InvertColours(out);
    return true;
  }
  // The common conversion, RGB to gray, a row at a time.
  if (layout.model == ColorModel::RGB && (mode_ == plugInModeGrayScale || mode_ == plugInModeDuotone)) {
    RgbRowToGray(fileRow_.data(), size_t(reader_->Columns()), inPlanes, out, outPlanes);
    if (keepAlpha_)
      for (size_t x = 0; x < size_t(reader_->Columns()); ++x)
        out[x * outPlanes + size_t(colorPlanes_)] = fileRow_[x * inPlanes + size_t(layout.colorPlanes)];
    InvertColours(out);
    return true;
  }
  for (size_t x = 0; x < size_t(reader_->Columns()); ++x) {
    const uint8_t* pixel = fileRow_.data() + x * inPlanes;
    uint8_t* target = out + x * outPlanes;
    ConvertPixel(layout, mode_, pixel, target);
    if (keepAlpha_) target[colorPlanes_] = pixel[layout.colorPlanes];
  }
  InvertColours(out);
  return true;
}

// Runs on converted rows, so a flattened background is inverted as well: in a gray document, white
// 255 becomes 0. The stride counts alpha but the inner loop stops before it.
void DocumentImage::InvertColours(uint8_t* row) const {
  if (!invert_) return;
  const size_t planes = size_t(Planes());
  for (size_t x = 0; x < size_t(reader_->Columns()); ++x)
    for (size_t c = 0; c < size_t(colorPlanes_); ++c) row[x * planes + c] = uint8_t(255 - row[x * planes + c]);
}

}  // namespace glyphmill::cli
