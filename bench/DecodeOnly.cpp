// Decodes an image and throws the rows away: the floor for any converter
// that uses the same libraries as glyphmill (libspng for PNG, libjpeg-turbo
// for JPEG), decoding row by row into one row buffer. --isal reads a PNG's
// rows with glyphmill's ISA-L row decoder, the floor of its fast PNG path
// (--isal-ahead with its inflater on a thread of its own, as the command
// reads a large PNG); --inflate only inflates the PNG's image data with the
// same inflater and checks (no filters undone): the floor of that decoder.
//
//   decode_only [--gray | --isal | --isal-ahead | --inflate] FILE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

#if defined(GLYPHMILL_HAVE_ISAL)
#include <string>

#include "images/PngRowDecoder.h"
#endif

namespace {

int DecodePng(FILE* file) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return 1;
  spng_set_png_file(ctx, file);
  spng_ihdr ihdr{};
  size_t imageBytes = 0;
  int rc = spng_get_ihdr(ctx, &ihdr);
  if (rc == 0) rc = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &imageBytes);
  if (rc == 0) rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
  if (rc != 0 || ihdr.height == 0) {
    spng_ctx_free(ctx);
    return 1;
  }
  std::vector<uint8_t> row(imageBytes / ihdr.height);
  uint64_t sum = 0;
  do {
    rc = spng_decode_row(ctx, row.data(), row.size());
    sum += row[0];
  } while (rc == 0);
  spng_ctx_free(ctx);
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum & 1));  // keeps the rows alive
  return rc == SPNG_EOI ? 0 : 1;
}

#if defined(GLYPHMILL_HAVE_ISAL)
int InflatePng(FILE* file) {
  glyphmill::cli::PngRowDecoder decoder;
  std::string error;
  if (!decoder.CheckFile(file, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

int DecodePngWithIsal(FILE* file, bool ahead) {
  glyphmill::cli::PngRowOptions options;
  options.inflateAhead = ahead;
  glyphmill::cli::PngRowDecoder decoder(options);
  std::string error;
  if (!decoder.Open(file, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> row(decoder.RowBytes());
  uint64_t sum = 0;
  while (decoder.NextRow() < decoder.Header().height) {
    if (!decoder.ReadRow(row.data(), error)) break;
    sum += row[0];
  }
  if (error.empty()) decoder.Finish(error);
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum & 1));
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  return error.empty() ? 0 : 1;
}
#endif

int DecodeJpeg(FILE* file, bool gray) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // errors end the program, which is fine for a tool
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  if (gray && cinfo.jpeg_color_space == JCS_YCbCr) cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  std::vector<JSAMPLE> row(size_t(cinfo.output_width) * size_t(cinfo.output_components));
  uint64_t sum = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW pointer = row.data();
    jpeg_read_scanlines(&cinfo, &pointer, 1);
    sum += row[0];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum & 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool gray = argc == 3 && std::strcmp(argv[1], "--gray") == 0;
  const bool isal = argc == 3 && std::strcmp(argv[1], "--isal") == 0;
  const bool ahead = argc == 3 && std::strcmp(argv[1], "--isal-ahead") == 0;
  const bool inflateOnly = argc == 3 && std::strcmp(argv[1], "--inflate") == 0;
  if (argc != 2 && !gray && !isal && !ahead && !inflateOnly) {
    std::fprintf(stderr, "usage: %s [--gray | --isal | --isal-ahead | --inflate] FILE\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::perror(path);
    return 1;
  }
  unsigned char magic[8] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, file);
  std::rewind(file);
  int rc = 1;
  if (got == 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) {
    if (isal || ahead || inflateOnly) {
#if defined(GLYPHMILL_HAVE_ISAL)
      rc = inflateOnly ? InflatePng(file) : DecodePngWithIsal(file, ahead);
#else
      std::fprintf(stderr, "this build has no ISA-L\n");
#endif
    } else {
      rc = DecodePng(file);
    }
  } else if (got >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
    rc = DecodeJpeg(file, gray);
  } else {
    std::fprintf(stderr, "%s: neither PNG nor JPEG\n", path);
  }
  std::fclose(file);
  return rc;
}
