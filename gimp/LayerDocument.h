// The document the GIMP plug-in hands the module: the layer of GIMP's own
// flatten of the image (onto white, without alpha), read band by band as
// the module asks for rows. Nothing here needs libgimp: the plug-in's front end
// supplies the band reader, so the same document serves a GIMP 3 front end
// and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gmhost/Host.h"

namespace glyphmill::gimp {

// GIMP's image base types.
enum class BaseType { Rgb, Gray, Indexed };

// How the flattened layer is read, and the document it makes.
struct DocumentPlan {
  int16_t mode = 0;           // the host's image mode
  int32_t planes = 0;         // samples per pixel, read and handed to the module
  bool readsIndices = false;  // the layer is read in its own indexed format (one index a pixel)
  // The babl format the layer is read in; empty when readsIndices (the
  // layer's own format, which only the front end knows).
  std::string bablFormat;
};

// RGB gives RGB Color, Grayscale gives Grayscale, Indexed gives Indexed Color
// with the colour tables from its colormap (GIMP's flatten keeps an indexed
// image indexed: what showed through its transparency takes the nearest
// colour of the colormap). Every precision is read as perceptual 8-bit.
DocumentPlan PlanDocument(BaseType base);

// Reads `rows` whole rows from `top` on into `out`, packed, `planes`
// samples a pixel. False when the pixels cannot be read.
using BandReader = std::function<bool(int32_t top, int32_t rows, uint8_t* out)>;

// The most the document holds of the layer at a time: the module's largest
// band, so that the plug-in's memory follows the band, not the image.
inline constexpr size_t kLayerBandBytes = 512 * 1024;

// What GEGL's tile cache in the plug-in needs to serve bands of whole rows
// without fetching a tile twice: two rows of tiles of a layer `width` pixels
// wide with `bytesPerPixel` in its own format, and a little for the rest.
size_t TileCacheBytes(int32_t width, int32_t bytesPerPixel, uint32_t tileWidth, uint32_t tileHeight);

class LayerDocument final : public gmhost::ImageSource {
 public:
  // Throws std::invalid_argument for sizes the host cannot hold.
  LayerDocument(int32_t rows, int32_t columns, DocumentPlan plan, BandReader reader,
                size_t bandBytes = kLayerBandBytes);

  int32_t Rows() const override { return rows_; }
  int32_t Columns() const override { return columns_; }
  int32_t Planes() const override { return plan_.planes; }
  bool ReadRow(int32_t row, uint8_t* out) override;
  std::string Error() const override { return error_; }

  int32_t BandRows() const { return bandRows_; }
  int32_t BandsRead() const { return bandsRead_; }

 private:
  int32_t rows_, columns_;
  DocumentPlan plan_;
  BandReader reader_;
  int32_t bandRows_;
  int32_t bandTop_ = -1;  // the first row held; -1: none
  int32_t bandHeld_ = 0;  // rows held
  int32_t bandsRead_ = 0;
  std::vector<uint8_t> band_;
  std::string error_;
};

// The colour tables of an indexed document: GIMP's colormap (`bytes` holds
// red, green, blue for each of `colors` entries); entries past it are black.
struct ColorTables {
  std::array<uint8_t, 256> red{}, green{}, blue{};
};
ColorTables ColorTablesFromColormap(const uint8_t* bytes, int colors);

}  // namespace glyphmill::gimp
