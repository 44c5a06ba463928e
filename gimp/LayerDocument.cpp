/*
 * Chooses how a flattened layer is read for its base type, then serves its rows one at a time from
 * a single buffered band. The plan's planes count sets the row size that the constructor uses to
 * size the band and that ReadRow uses to copy from it. Pixels arrive only through the reader given
 * to the constructor, so a failed read is reported by ReadRow and worded in error_.
 */
#include "LayerDocument.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/PIExport.h"

namespace glyphmill::gimp {

DocumentPlan PlanDocument(BaseType base) {
  DocumentPlan plan;
  switch (base) {
    case BaseType::Gray:
      plan.mode = plugInModeGrayScale;
      plan.planes = 1;
      plan.bablFormat = "Y' u8";
      break;
    case BaseType::Indexed:
      plan.mode = plugInModeIndexedColor;
      plan.planes = 1;
      plan.readsIndices = true;
      break;
    case BaseType::Rgb:
      plan.mode = plugInModeRGBColor;
      plan.planes = 3;
      plan.bablFormat = "R'G'B' u8";
      break;
  }
  return plan;
}

// The width is rounded up to whole tiles. For example, 1000 pixels at 4 bytes with 64 x 64 tiles
// span 16 tiles, a row of them takes 262144 bytes, and the result is 524288 plus 1 MiB.
size_t TileCacheBytes(int32_t width, int32_t bytesPerPixel, uint32_t tileWidth, uint32_t tileHeight) {
  const size_t tileColumns = (size_t(std::max(width, 1)) + tileWidth - 1) / std::max(tileWidth, 1u);
  const size_t tileRow = tileColumns * tileWidth * tileHeight * size_t(std::max(bytesPerPixel, 1));
  return 2 * tileRow + (size_t(1) << 20);
}

LayerDocument::LayerDocument(int32_t rows, int32_t columns, DocumentPlan plan, BandReader reader, size_t bandBytes)
    : rows_(rows), columns_(columns), plan_(std::move(plan)), reader_(std::move(reader)) {
  if (rows <= 0 || columns <= 0) throw std::invalid_argument("the image has no pixels");
  if (rows > 32767 || columns > 32767)
    throw std::invalid_argument("the image is " + std::to_string(columns) + " x " + std::to_string(rows) +
                                " pixels; the module takes at most 32767 rows and columns");
  const size_t rowBytes = size_t(columns) * size_t(plan_.planes);
  // At least one row is held, even when a row is larger than bandBytes. With 524288 bytes and 3000
  // RGB columns, a row is 9000 bytes and the band holds 58 rows.
  bandRows_ = int32_t(std::clamp<size_t>(bandBytes / rowBytes, 1, size_t(rows)));
  band_.resize(rowBytes * size_t(bandRows_));
}

bool LayerDocument::ReadRow(int32_t row, uint8_t* out) {
  if (row < 0 || row >= rows_) {
    error_ = "row " + std::to_string(row) + " is outside the image";
    return false;
  }
  const size_t rowBytes = size_t(columns_) * size_t(plan_.planes);
  if (bandTop_ < 0 || row < bandTop_ || row >= bandTop_ + bandHeld_) {
    // The module asks for rows top to bottom: the band starts at the row asked for.
    const int32_t held = std::min(bandRows_, rows_ - row);
    if (!reader_(row, held, band_.data())) {
      // The failed read may have overwritten part of the band, so it counts as empty and the next
      // call reads again.
      bandTop_ = -1;
      error_ = "GIMP could not hand over rows " + std::to_string(row) + " to " + std::to_string(row + held - 1);
      return false;
    }
    bandTop_ = row;
    bandHeld_ = held;
    ++bandsRead_;
  }
  std::memcpy(out, band_.data() + size_t(row - bandTop_) * rowBytes, rowBytes);
  return true;
}

ColorTables ColorTablesFromColormap(const uint8_t* bytes, int colors) {
  ColorTables tables;
  // A null colormap gives a count of zero and leaves the tables black; entries beyond 256 are
  // ignored.
  const int count = bytes ? std::clamp(colors, 0, 256) : 0;
  for (int i = 0; i < count; ++i) {
    tables.red[size_t(i)] = bytes[3 * i];
    tables.green[size_t(i)] = bytes[3 * i + 1];
    tables.blue[size_t(i)] = bytes[3 * i + 2];
  }
  return tables;
}

}  // namespace glyphmill::gimp
