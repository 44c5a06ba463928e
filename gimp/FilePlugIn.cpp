// The GIMP 2.10 front end: registers "Glyphmill text picture" as an export
// procedure for .txt and plays the host's part for the Glyphmill module.
// Everything that talks to libgimp is in this file; the document and the
// play through the module are in LayerDocument and ModuleExport, so a GIMP 3
// front end can sit beside this one.
#include <libgimp/gimp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "LayerDocument.h"
#include "ModuleExport.h"

namespace {

using glyphmill::gimp::BaseType;
using glyphmill::gimp::DocumentPlan;

constexpr char kProcedure[] = "file-glyphmill-save";

// The module's unfinished text while an export runs. libgimp ends the
// process with exit() when a SIGTERM, SIGHUP or SIGINT comes (and when its
// connection to GIMP goes); the module never gets to remove its temporary
// file then, so an exit handler does. Only names that carry this process's
// id are listed.
std::vector<std::string> unfinishedTexts;

void RemoveUnfinishedTexts() {
  for (const std::string& path : unfinishedTexts) unlink(path.c_str());
}

void Query() {
  static const GimpParamDef arguments[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
       const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("The image to export")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"),
       const_cast<gchar*>("Not used: the whole image is exported, flattened as Image > Flatten does onto white")},
      {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The text file to write (ends in .txt)")},
      {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name as entered")},
  };
  gimp_install_procedure(kProcedure, "Export the image as a Glyphmill text picture",
                         "Writes the image as Image > Flatten makes it onto white, whatever the background colour "
                         "(on a copy: the image is not changed), through the Glyphmill export module: every 8-bit "
                         "sample becomes one character of a 256-step density ramp, every row one line. RGB images "
                         "give three characters a pixel, grayscale and indexed images one.",
                         "Glyphmill", "Glyphmill", "2026", "Glyphmill text picture", "RGB*, GRAY*, INDEXED*",
                         GIMP_PLUGIN, G_N_ELEMENTS(arguments), 0, arguments, nullptr);
  gimp_register_file_handler_mime(kProcedure, "text/plain");
  gimp_register_save_handler(kProcedure, "txt", "");
  // GIMP's own text exporter keeps .txt when a name alone chooses (priority
  // 0 wins over 1); Glyphmill is picked in the file-type list or by name.
  gimp_register_file_handler_priority(kProcedure, 1);
}

// A duplicate of the user's image, deleted with the object: the flatten
// below never touches the image the user works on.
class ImageCopy {
 public:
  explicit ImageCopy(gint32 image) : id_(gimp_image_duplicate(image)) {
    if (id_ >= 0) gimp_image_undo_disable(id_);
  }
  ~ImageCopy() {
    if (id_ >= 0) gimp_image_delete(id_);
  }
  ImageCopy(const ImageCopy&) = delete;
  ImageCopy& operator=(const ImageCopy&) = delete;
  gint32 Id() const { return id_; }

 private:
  gint32 id_;
};

bool HasVisibleLayer(gint32 image) {
  gint count = 0;
  gint32* layers = gimp_image_get_layers(image, &count);
  bool visible = false;
  for (gint i = 0; i < count && !visible; ++i) visible = gimp_item_get_visible(layers[i]) != FALSE;
  g_free(layers);
  return visible;
}

// The image as Image > Flatten makes it, onto white whatever the user's
// background colour: one layer of the image's size without alpha, composited
// by GIMP itself (layer modes, opacities and what shows through the
// transparency all as GIMP does them). An indexed image stays indexed with
// its colormap, as GIMP's flatten leaves it.
gint32 FlattenedLayer(gint32 image) {
  if (!HasVisibleLayer(image)) {
    // GIMP refuses to flatten an image whose layers are all hidden; it shows
    // only transparency, which a transparent layer of its own gives.
    GimpImageType type = GIMP_RGBA_IMAGE;
    if (gimp_image_base_type(image) == GIMP_GRAY) type = GIMP_GRAYA_IMAGE;
    if (gimp_image_base_type(image) == GIMP_INDEXED) type = GIMP_INDEXEDA_IMAGE;
    const gint32 layer = gimp_layer_new(image, "Glyphmill", gimp_image_width(image), gimp_image_height(image), type,
                                        100.0, GIMP_LAYER_MODE_NORMAL);
    if (layer < 0 || !gimp_image_insert_layer(image, layer, 0, 0)) return -1;
    gimp_drawable_fill(layer, GIMP_FILL_TRANSPARENT);
  }
  // Flatten fills with the context's background colour: white for the
  // flatten alone, the user's own colours as they were after it.
  gimp_context_push();
  GimpRGB white;
  gimp_rgba_set(&white, 1.0, 1.0, 1.0, 1.0);
  gimp_context_set_background(&white);
  const gint32 layer = gimp_image_flatten(image);
  gimp_context_pop();
  return layer;
}

// The flattened layer's pixels, read a band of rows at a time in the
// duplicate's own format (perceptual 8-bit by then), so that nothing is
// converted in this process.
//
// An indexed layer is read through GIMP's tile interface: a GeglBuffer of
// it would make babl build its palette format, and babl's first palette
// times its lookup tables at the cost of some 350 MiB for a moment. The
// tiles hand over the indices as they are stored.
// GIMP's tile interface, deprecated for GeglBuffers, is used for that alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class LayerPixels {
 public:
  LayerPixels(gint32 layer, const DocumentPlan& plan, gint width) : width_(width) {
    const guint tileColumns = (guint(width) + gimp_tile_width() - 1) / gimp_tile_width();
    if (plan.readsIndices) {
      gimp_tile_cache_ntiles(2 * tileColumns);
      tiles_ = gimp_drawable_get(layer);
      if (tiles_) gimp_pixel_rgn_init(&region_, tiles_, 0, 0, width, gimp_drawable_height(layer), FALSE, FALSE);
      ready_ = tiles_ && tiles_->bpp == guint(plan.planes);
      return;
    }
    // GEGL keeps the tiles it fetched from GIMP; a band of rows needs one row
    // of tiles (two where it crosses a tile edge), so its cache holds that
    // much and memory follows the band, not the image.
    g_object_set(gegl_config(), "tile-cache-size",
                 guint64(glyphmill::gimp::TileCacheBytes(width, gimp_drawable_bpp(layer), gimp_tile_width(),
                                                         gimp_tile_height())),
                 nullptr);
    buffer_ = gimp_drawable_get_buffer(layer);
    if (!buffer_) return;
    // The buffer's own format when it is the one asked for; otherwise babl
    // converts, in the layer's colour space.
    format_ = gegl_buffer_get_format(buffer_);
    if (babl_format_get_bytes_per_pixel(format_) != plan.planes || babl_format_get_type(format_, 0) != babl_type("u8"))
      format_ = babl_format_with_space(plan.bablFormat.c_str(), format_);
    ready_ = true;
  }
  ~LayerPixels() {
    if (buffer_) g_object_unref(buffer_);
    if (tiles_) gimp_drawable_detach(tiles_);
  }
  LayerPixels(const LayerPixels&) = delete;
  LayerPixels& operator=(const LayerPixels&) = delete;

  bool Ready() const { return ready_; }

  bool Read(int32_t top, int32_t rows, uint8_t* out) {
    if (tiles_) {
      gimp_pixel_rgn_get_rect(&region_, out, 0, top, width_, rows);
    } else {
      const GeglRectangle band = {0, top, width_, rows};
      gegl_buffer_get(buffer_, &band, 1.0, format_, out, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    }
    return true;
  }

 private:
  gint width_;
  bool ready_ = false;
  GeglBuffer* buffer_ = nullptr;
  const Babl* format_ = nullptr;
  GimpDrawable* tiles_ = nullptr;
  GimpPixelRgn region_{};
};
#pragma GCC diagnostic pop

BaseType BaseTypeOf(gint32 image) {
  switch (gimp_image_base_type(image)) {
    case GIMP_GRAY: return BaseType::Gray;
    case GIMP_INDEXED: return BaseType::Indexed;
    default: return BaseType::Rgb;
  }
}

std::string SelfPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// Exports `image` to `target`; false with the message for the user.
bool Export(gint32 image, const std::string& target, std::string& message) {
  message = glyphmill::gimp::RefusedTarget(target);
  if (!message.empty()) return false;
  ImageCopy copy(image);
  if (copy.Id() < 0) {
    message = "the image could not be duplicated for the export";
    return false;
  }
  const gint32 layer = FlattenedLayer(copy.Id());
  if (layer < 0) {
    message = "the image could not be flattened for the export";
    return false;
  }

  if (gimp_image_get_precision(copy.Id()) != GIMP_PRECISION_U8_GAMMA &&
      !gimp_image_convert_precision(copy.Id(), GIMP_PRECISION_U8_GAMMA)) {
    message = "the image could not be converted to perceptual 8-bit for the export";
    return false;
  }
  const DocumentPlan plan = glyphmill::gimp::PlanDocument(BaseTypeOf(copy.Id()));
  const gint width = gimp_drawable_width(layer), height = gimp_drawable_height(layer);
  LayerPixels pixels(layer, plan, width);
  if (!pixels.Ready()) {
    message = "GIMP did not hand over the image's pixels";
    return false;
  }
  glyphmill::gimp::ExportRequest request;
  request.modulePath = glyphmill::gimp::FindModule(SelfPath(), std::getenv(glyphmill::gimp::kModuleOverrideVariable));
  request.target = target;
  gchar* imageName = gimp_image_get_filename(image);
  request.documentName = imageName ? imageName : target;
  g_free(imageName);
  request.mode = plan.mode;
  try {
    request.image = std::make_shared<glyphmill::gimp::LayerDocument>(
        height, width, plan,
        [&pixels](int32_t top, int32_t rows, uint8_t* out) { return pixels.Read(top, rows, out); });
  } catch (const std::exception& e) {
    message = std::string("the image cannot be exported: ") + e.what();
    return false;
  }
  if (plan.readsIndices) {
    gint colors = 0;
    guchar* colormap = gimp_image_get_colormap(copy.Id(), &colors);
    request.colorTables = glyphmill::gimp::ColorTablesFromColormap(colormap, colors);
    g_free(colormap);
  }

  const std::string shown = std::filesystem::path(target).filename().string();
  gimp_progress_init(("Exporting '" + shown + "' as a Glyphmill text picture").c_str());
  request.progress = [](int32_t done, int32_t total) {
    if (total > 0) gimp_progress_update(double(done) / double(total));
  };
  request.alert = [](const std::string& text) { gimp_message(text.c_str()); };

  glyphmill::gimp::RemoveAbandonedTemporaryFiles(target);
  unfinishedTexts = glyphmill::gimp::ModuleTemporaryPaths(target, static_cast<unsigned long>(getpid()));
  std::atexit(RemoveUnfinishedTexts);
  const glyphmill::gimp::ExportOutcome outcome = glyphmill::gimp::ExportThroughModule(request);
  unfinishedTexts.clear();
  if (outcome.exported) gimp_progress_update(1.0);
  message = outcome.message;
  return outcome.exported;
}

void Run(const gchar* name, gint count, const GimpParam* parameters, gint* returnCount, GimpParam** returned) {
  static GimpParam values[2];
  static std::string error;
  *returnCount = 1;
  *returned = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  if (std::strcmp(name, kProcedure) != 0 || count < 5 || !parameters[3].data.d_string) return;

  // babl, started with its cache of the conversions GIMP made, times its
  // lookup tables for them at once, at a cost of some 350 MiB for a moment
  // that this plug-in never needs. Without the cache it starts small and
  // makes only the conversions asked of it (none, as LayerPixels reads).
  setenv("BABL_INHIBIT_CACHE", "1", 0);
  const gint64 started = g_get_monotonic_time();
  gegl_init(nullptr, nullptr);
  if (!Export(parameters[1].data.d_image, parameters[3].data.d_string, error)) {
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(error.c_str());
    *returnCount = 2;
  } else {
    values[0].data.d_status = GIMP_PDB_SUCCESS;
  }
  if (const char* report = std::getenv(glyphmill::gimp::kMemoryReportVariable); report && *report)
    std::fprintf(stderr, "file-glyphmill: %s, %.2f s\n", glyphmill::gimp::PeakMemory().c_str(),
                 double(g_get_monotonic_time() - started) / 1e6);
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, Query, Run};

MAIN()
