// PNG rows with glyphmill's ISA-L row decoder, by filter, against the floor
// of inflating the same image data alone with the same inflater and checks
// (PngRowDecoder::CheckFile, no filters undone); and the Paeth filter's
// forms alone on rows in memory.
//
// The images are made once in memory with libpng (photo-like rows, every
// row with the one filter named): 6000 x 4000, RGB and gray. Each decode is
// timed in line and with the inflater on a thread of its own.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "images/PngRowDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kWidth = 6000, kHeight = 4000;

void AppendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Soft gradients with noise of a few levels, as bench/MakeBenchImages.cpp makes them.
Bytes MakePng(int planes, int filter) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, 8, planes == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_write_info(png, info);
  Bytes row(size_t(kWidth) * size_t(planes));
  uint32_t noise = 1;
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      for (int p = 0; p < planes; ++p) {
        noise = noise * 1664525u + 1013904223u;
        int v = x * 160 / kWidth + y * 80 / kHeight + p * 24 - 24 + int(noise >> 28) - 8;
        row[size_t(x) * size_t(planes) + size_t(p)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

const Bytes& Image(int planes, int filter) {
  static std::map<std::pair<int, int>, Bytes> made;
  Bytes& png = made[{planes, filter}];
  if (png.empty()) png = MakePng(planes, filter);
  return png;
}

const char* FilterName(int filter) {
  switch (filter) {
    case PNG_FILTER_SUB: return "Sub";
    case PNG_FILTER_AVG: return "Average";
    case PNG_FILTER_PAETH: return "Paeth";
    default: return "libpng's choice";
  }
}

// args: planes, libpng filter flag, inflate ahead (0/1), or 2 for inflating alone
void BM_PngRows(benchmark::State& state) {
  const int planes = int(state.range(0)), filter = int(state.range(1)), mode = int(state.range(2));
  Bytes png = Image(planes, filter);
  Bytes row(size_t(kWidth) * size_t(planes));
  for (auto _ : state) {
    FILE* file = fmemopen(png.data(), png.size(), "rb");
    std::string error;
    if (mode == 2) {
      glyphmill::cli::PngRowDecoder decoder;
      if (!decoder.CheckFile(file, error)) state.SkipWithError(error.c_str());
    } else {
      glyphmill::cli::PngRowOptions options;
      options.inflateAhead = mode == 1;
      glyphmill::cli::PngRowDecoder decoder(options);
      bool ok = decoder.Open(file, error);
      for (uint32_t y = 0; ok && y < decoder.Header().height; ++y) {
        ok = decoder.ReadRow(row.data(), error);
        benchmark::DoNotOptimize(row.data());
      }
      if (ok) ok = decoder.Finish(error);
      if (!ok) state.SkipWithError(error.c_str());
    }
    std::fclose(file);
  }
  state.SetLabel(std::string(planes == 1 ? "gray " : "RGB ") + FilterName(filter) +
                 (mode == 2   ? ", inflate alone"
                  : mode == 1 ? ", inflating ahead"
                              : ", in line"));
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * planes);
}

void PngRowsArguments(benchmark::internal::Benchmark* bench) {
  for (int planes : {3, 1}) {
    for (int filter : {PNG_FILTER_SUB, PNG_FILTER_AVG, PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
      for (int mode : {0, 1, 2}) bench->Args({planes, filter, mode});
    }
  }
}
BENCHMARK(BM_PngRows)->Apply(PngRowsArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Paeth filter alone: 2000 rows of 18000 bytes, each onto the one before.
void BM_Paeth(benchmark::State& state) {
  const auto path = glyphmill::cli::PngFilterPath(state.range(0));
  const unsigned bpp = unsigned(state.range(1));
  const size_t bytes = 18000;
  std::mt19937 random(1);
  Bytes filtered(bytes);
  for (uint8_t& b : filtered) b = uint8_t(random() % 9);
  // The two rows 2 KiB apart modulo 4 KiB, as the decoder places them (no 4K aliasing).
  Bytes buffer(2 * (bpp + bytes) + 8192, 0);
  uint8_t* rows[2] = {buffer.data(), buffer.data() + (bpp + bytes + 4095) / 4096 * 4096 + 2048};
  if (!glyphmill::cli::UndoPngFilter(path, bpp, 4, rows[1] + bpp, filtered.data(), rows[0] + bpp, bytes)) {
    state.SkipWithError("no such form on this processor");
    return;
  }
  for (auto _ : state) {
    for (int y = 0; y < 2000; ++y) {
      glyphmill::cli::UndoPngFilter(path, bpp, 4, rows[(y + 1) % 2] + bpp, filtered.data(), rows[y % 2] + bpp, bytes);
    }
    benchmark::DoNotOptimize(rows[0]);
  }
  static const char* const kPaths[] = {"scalar", "SSE2", "SSE4.1"};
  state.SetLabel(std::string(kPaths[state.range(0)]) + ", " + std::to_string(bpp) + " bytes a pixel");
  state.SetBytesProcessed(int64_t(state.iterations()) * 2000 * int64_t(bytes));
}
BENCHMARK(BM_Paeth)->ArgsProduct({{0, 1, 2}, {1, 2, 3, 4, 6, 8}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
