// Writes the benchmark's input images: photo-like content (soft gradients,
// a few shapes, fine noise), the same bytes on every run.
//
//   make_bench_images png  FILE WIDTH HEIGHT PLANES [SEED [FILTER]]
//   make_bench_images jpeg FILE WIDTH HEIGHT PLANES [SEED]   (quality 90)
//
// FILTER makes every PNG row use one filter: none, sub, up, average or
// paeth; without it libpng picks a filter for each row.
// PLANES is 1 (grayscale) or 3 (RGB). Rows are made and written one at a
// time, so a 16000 x 12000 image takes no more memory than a row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace {

// One row of a photo-like picture: two soft gradients, a bright disc and a
// dark bar, and noise of a few levels. Each plane is shifted a little.
void MakeRow(std::vector<uint8_t>& row, int32_t y, int32_t width, int32_t height, int planes, uint32_t seed) {
  uint32_t noise = seed * 2654435761u + uint32_t(y) * 40503u + 1u;
  const int64_t cx = int64_t(width) * 2 / 3, cy = int64_t(height) / 3;
  const int64_t radius = (width < height ? width : height) / 4;
  for (int32_t x = 0; x < width; ++x) {
    const int64_t dx = x - cx, dy = y - cy;
    const bool inDisc = dx * dx + dy * dy < radius * radius;
    const bool inBar = x > width / 8 && x < width / 4;
    for (int p = 0; p < planes; ++p) {
      noise = noise * 1664525u + 1013904223u;
      int v = int((int64_t(x) * 160 / (width > 1 ? width - 1 : 1)) + (int64_t(y) * 80 / (height > 1 ? height - 1 : 1)));
      v += p * 24 - 24;
      if (inDisc) v = 230 - p * 10;
      if (inBar) v = v / 4;
      v += int(noise >> 28) - 8;
      row[size_t(x) * size_t(planes) + size_t(p)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

bool WritePng(const char* path, int32_t width, int32_t height, int planes, uint32_t seed, int filters) {
  FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
               planes == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(width) * size_t(planes));
  for (int32_t y = 0; y < height; ++y) {
    MakeRow(row, y, width, height, planes, seed);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

bool WriteJpeg(const char* path, int32_t width, int32_t height, int planes, uint32_t seed) {
  FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // errors end the program, which is fine for a tool
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = planes;
  cinfo.in_color_space = planes == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t(width) * size_t(planes));
  for (int32_t y = 0; y < height; ++y) {
    MakeRow(row, y, width, height, planes, seed);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fprintf(stderr, "usage: %s png|jpeg FILE WIDTH HEIGHT PLANES [SEED [FILTER]]\n", argv[0]);
    return 2;
  }
  const std::string format = argv[1];
  const long width = std::strtol(argv[3], nullptr, 10), height = std::strtol(argv[4], nullptr, 10);
  const long planes = std::strtol(argv[5], nullptr, 10);
  const uint32_t seed = argc >= 7 ? uint32_t(std::strtoul(argv[6], nullptr, 10)) : 1u;
  int filters = 0;
  if (argc == 8) {
    const std::string filter = argv[7];
    filters = filter == "none"      ? PNG_FILTER_NONE
              : filter == "sub"     ? PNG_FILTER_SUB
              : filter == "up"      ? PNG_FILTER_UP
              : filter == "average" ? PNG_FILTER_AVG
              : filter == "paeth"   ? PNG_FILTER_PAETH
                                    : -1;
  }
  if (width < 1 || height < 1 || width > 1000000 || height > 1000000 || (planes != 1 && planes != 3) ||
      (format != "png" && format != "jpeg") || filters < 0) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }
  const bool written = format == "png" ? WritePng(argv[2], int32_t(width), int32_t(height), int(planes), seed, filters)
                                       : WriteJpeg(argv[2], int32_t(width), int32_t(height), int(planes), seed);
  if (!written) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
