// SVG through librsvg, loaded when the first SVG file is read, and cairo
// through it (librsvg links it, so its functions are found in the library
// librsvg loaded). A vector picture has no pixels of its own: it is rendered
// once, when its first row is asked for, at the size the layout says by then
// — its own (its width and height, or its viewBox's, at 96 dpi; 1024 pixels
// a side when it gives neither), or the size a resize asks for
// (DecodeReduced), so that it is never rendered large and then shrunk.
//
// The file is parsed when it is opened, without a base address, so that it
// can refer to no other file. cairo renders into a buffer of this reader's,
// checked against kMaxDecodedBytes; its premultiplied ARGB is served as RGBA
// with the colours divided by alpha as cairo's own PNG writer divides them.
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "LoadedLibrary.h"
#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

// librsvg's functions and the GLib and cairo ones that go with them, bound
// when the first SVG file is read. Lazy binding: librsvg brings many
// libraries (pango, libxml2, gdk-pixbuf) of which a few calls are made.
struct SvgFunctions : LibraryFunctions {
  SvgFunctions()
      : LibraryFunctions({"librsvg-2.so.2", "librsvg2-2", LibraryName::Message::NotInstalled, /*lazy=*/true}) {}
  Function<decltype(&rsvg_handle_new_from_data)> newFromData{this, "rsvg_handle_new_from_data"};
  Function<decltype(&rsvg_handle_set_dpi)> setDpi{this, "rsvg_handle_set_dpi"};
  Function<decltype(&rsvg_handle_get_intrinsic_size_in_pixels)> sizeInPixels{
      this, "rsvg_handle_get_intrinsic_size_in_pixels"};
  Function<decltype(&rsvg_handle_get_intrinsic_dimensions)> dimensions{this, "rsvg_handle_get_intrinsic_dimensions"};
  Function<decltype(&rsvg_handle_render_document)> render{this, "rsvg_handle_render_document"};
  Function<decltype(&g_object_unref)> unref{this, "g_object_unref"};
  Function<decltype(&g_error_free)> freeError{this, "g_error_free"};
  Function<decltype(&cairo_format_stride_for_width)> strideForWidth{this, "cairo_format_stride_for_width"};
  Function<decltype(&cairo_image_surface_create_for_data)> surfaceForData{this, "cairo_image_surface_create_for_data"};
  Function<decltype(&cairo_surface_status)> surfaceStatus{this, "cairo_surface_status"};
  Function<decltype(&cairo_surface_flush)> flush{this, "cairo_surface_flush"};
  Function<decltype(&cairo_surface_destroy)> destroySurface{this, "cairo_surface_destroy"};
  Function<decltype(&cairo_create)> create{this, "cairo_create"};
  Function<decltype(&cairo_status)> status{this, "cairo_status"};
  Function<decltype(&cairo_scale)> scale{this, "cairo_scale"};
  Function<decltype(&cairo_destroy)> destroy{this, "cairo_destroy"};
};

// The size of a picture that says nothing of its own size.
constexpr double kDefaultSide = 1024;
constexpr double kDotsPerInch = 96;

struct HandleUnref {
  void operator()(RsvgHandle* handle) const { LoadedOnce<SvgFunctions>().unref(handle); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { LoadedOnce<SvgFunctions>().destroySurface(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cairo) const { LoadedOnce<SvgFunctions>().destroy(cairo); }
};

// A GError's message, and the error freed.
std::string TakeMessage(const SvgFunctions& svg, GError* error) {
  if (!error) return "librsvg gave no reason";
  std::string message = error->message ? error->message : "librsvg gave no reason";
  svg.freeError(error);
  return message;
}

class SvgReader final : public ImageReader {
 public:
  bool Open(const std::string& path, std::string& error) {
    svg_ = LoadOnce<SvgFunctions>("SVG", error);
    if (!svg_) return false;
    layout_.format = "SVG";
    layout_.model = ColorModel::RGB;
    layout_.colorPlanes = 3;
    layout_.hasAlpha = true;
    layout_.bitsPerSample = 8;
    std::vector<uint8_t> data;
    if (!ReadWhole(path, data, error)) return false;
    GError* failure = nullptr;
    handle_.reset(svg_->newFromData(data.data(), data.size(), &failure));
    if (!handle_) {
      error = "is a damaged SVG file: " + TakeMessage(*svg_, failure);
      return false;
    }
    svg_->setDpi(handle_.get(), kDotsPerInch);
    OwnSize(width_, height_);
    const double longer = std::max(width_, height_);
    if (!(longer < double(kMaxFileSide))) {
      error = "is an SVG picture of " + std::to_string(longer) + " pixels a side; glyphmill reads images of at most " +
              std::to_string(kMaxFileSide);
      return false;
    }
    layout_.columns = std::max(1, int32_t(std::ceil(width_)));
    layout_.rows = std::max(1, int32_t(std::ceil(height_)));
    return true;
  }

  // Renders at exactly the size asked, which is at least itself.
  bool DecodeReduced(int32_t minColumns, int32_t minRows) override {
    if (!pixels_.empty() || minColumns < 1 || minRows < 1) return false;
    if (minColumns == layout_.columns && minRows == layout_.rows) return false;
    layout_.columns = minColumns;
    layout_.rows = minRows;
    return true;
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    if (pixels_.empty() && !Render()) return false;
    const size_t columns = size_t(layout_.columns);
    std::memcpy(out, pixels_.data() + size_t(row) * stride_, columns * 4);
    return true;
  }

 private:
  static bool ReadWhole(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
      error = std::string("cannot be opened: ") + std::strerror(errno);
      return false;
    }
    uint8_t chunk[1 << 16];
    size_t got = 0;
    bool ok = true;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      if (data.size() + got > kMaxDecodedBytes) {
        ok = false;
        error = "is an SVG file larger than " + std::to_string(kMaxDecodedBytes >> 20) + " MiB";
        break;
      }
      data.insert(data.end(), chunk, chunk + got);
    }
    if (ok && std::ferror(file)) {
      ok = false;
      error = std::string("cannot be read: ") + std::strerror(errno);
    }
    std::fclose(file);
    return ok;
  }

  // The picture's own size in pixels: its width and height, else its
  // viewBox's, else the default.
  void OwnSize(double& width, double& height) const {
    width = height = 0;
    if (svg_->sizeInPixels(handle_.get(), &width, &height) && width > 0 && height > 0) return;
    gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
    RsvgLength givenWidth{}, givenHeight{};
    RsvgRectangle viewBox{};
    svg_->dimensions(handle_.get(), &hasWidth, &givenWidth, &hasHeight, &givenHeight, &hasViewBox, &viewBox);
    if (hasViewBox && viewBox.width > 0 && viewBox.height > 0) {
      width = viewBox.width;
      height = viewBox.height;
      return;
    }
    width = height = kDefaultSide;
  }

  bool Render() {
    const int32_t columns = layout_.columns, rows = layout_.rows;
    const int stride = svg_->strideForWidth(CAIRO_FORMAT_ARGB32, columns);
    if (stride <= 0) {
      error_ = "cannot be rendered at " + std::to_string(columns) + " x " + std::to_string(rows) + " pixels";
      return false;
    }
    if (!DecodeMemory()
             .Add({uint64_t(stride), uint64_t(rows)})
             .Check("is an SVG picture whose rendering at " + std::to_string(columns) + " x " + std::to_string(rows) +
                        " pixels",
                    error_))
      return false;
    stride_ = size_t(stride);
    pixels_.assign(stride_ * size_t(rows), 0);
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        svg_->surfaceForData(pixels_.data(), CAIRO_FORMAT_ARGB32, columns, rows, stride));
    if (svg_->surfaceStatus(surface.get()) != CAIRO_STATUS_SUCCESS)
      return RenderFailed("cairo cannot make its surface");
    {
      std::unique_ptr<cairo_t, CairoDestroy> cairo(svg_->create(surface.get()));
      // The picture's own viewport stretched to the size asked, as
      // rsvg-convert does with a width and a height.
      svg_->scale(cairo.get(), double(columns) / width_, double(rows) / height_);
      const RsvgRectangle viewport{0, 0, width_, height_};
      GError* failure = nullptr;
      if (!svg_->render(handle_.get(), cairo.get(), &viewport, &failure))
        return RenderFailed(TakeMessage(*svg_, failure));
      if (svg_->status(cairo.get()) != CAIRO_STATUS_SUCCESS) return RenderFailed("cairo failed");
    }
    svg_->flush(surface.get());
    surface.reset();
    Unpremultiply();
    return true;
  }

  bool RenderFailed(const std::string& why) {
    pixels_.clear();
    error_ = "the SVG picture cannot be rendered: " + why;
    return false;
  }

  // cairo's ARGB32 (a native-endian 32-bit word a pixel, colours times
  // alpha) to RGBA bytes, in place, divided as cairo's PNG writer does.
  void Unpremultiply() {
    for (int32_t y = 0; y < layout_.rows; ++y) {
      uint8_t* pixel = pixels_.data() + size_t(y) * stride_;
      for (int32_t x = 0; x < layout_.columns; ++x, pixel += 4) {
        uint32_t word = 0;
        std::memcpy(&word, pixel, 4);
        const uint32_t a = word >> 24;
        const uint32_t r = (word >> 16) & 0xFFu, g = (word >> 8) & 0xFFu, b = word & 0xFFu;
        const auto divided = [a](uint32_t c) { return a == 0 ? uint8_t(0) : uint8_t((c * 255u + a / 2) / a); };
        pixel[0] = divided(r);
        pixel[1] = divided(g);
        pixel[2] = divided(b);
        pixel[3] = uint8_t(a);
      }
    }
  }

  const SvgFunctions* svg_ = nullptr;
  std::unique_ptr<RsvgHandle, HandleUnref> handle_;
  double width_ = 0, height_ = 0;  // the picture's own size, in pixels
  std::vector<uint8_t> pixels_;    // rendered, RGBA rows of stride_ bytes
  size_t stride_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> OpenSvgFile(const std::string& path, std::string& error) {
  return OpenWith<SvgReader>(path, error);
}

}  // namespace glyphmill::cli
