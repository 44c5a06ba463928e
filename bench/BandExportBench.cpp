// The band export inside one process, against the two limits it cannot beat:
// copying the same sample bytes band by band (what serving the bands costs at
// least) and writing the same text with one write per line (what the output
// costs at least). bench/report.py puts the three side by side. BM_Convert
// times the sample-to-character conversion alone, for each converter.
//
// Each benchmark is named <what>/planes:<P>/width:<W>; the image has about
// 8 MiB of samples (at most 32767 rows, the interface's limit). With
// repetitions, a "min" statistic is reported besides mean and median.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "convert/RowConversion.h"
#include "gmhost/Host.h"
#include "host/PIExport.h"
#include "scripting/RecordedPath.h"

namespace {

constexpr int64_t kTargetSamples = int64_t(8) << 20;
constexpr int32_t kBandBudget = 524288;  // maxData after prepare
constexpr int kWidths[] = {64, 256, 1000, 4000, 16000, 30000};
constexpr int kPlanes[] = {1, 3, 4};

int32_t RowsFor(int32_t columns, int32_t planes) {
  const int64_t rows = kTargetSamples / (int64_t(columns) * planes);
  return int32_t(rows < 1 ? 1 : rows > 32767 ? 32767 : rows);
}

int32_t RowsPerBand(int32_t columns, int32_t planes) {
  const int32_t rows = kBandBudget / columns / planes;
  return rows < 1 ? 1 : rows;
}

int16_t ModeFor(int32_t planes) {
  return planes == 1 ? plugInModeGrayScale : planes == 3 ? plugInModeRGBColor : plugInModeCMYKColor;
}

// Photo-like samples: smooth gradients with a little noise, the same every run.
std::vector<uint8_t> PhotoLikeSamples(int32_t rows, int32_t columns, int32_t planes) {
  std::vector<uint8_t> samples(size_t(rows) * size_t(columns) * size_t(planes));
  uint32_t noise = 12345;
  size_t i = 0;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = 0; x < columns; ++x)
      for (int32_t p = 0; p < planes; ++p) {
        noise = noise * 1664525u + 1013904223u;
        const int base = (x * 255 / columns + y * 255 / rows + p * 85) / 2;
        samples[i++] = uint8_t((base + int(noise >> 28)) & 0xFF);
      }
  return samples;
}

std::shared_ptr<gmhost::MemoryImage> ImageFor(int32_t columns, int32_t planes) {
  static std::map<std::pair<int32_t, int32_t>, std::shared_ptr<gmhost::MemoryImage>> images;
  auto& image = images[{columns, planes}];
  if (!image) {
    const int32_t rows = RowsFor(columns, planes);
    image = std::make_shared<gmhost::MemoryImage>(rows, columns, planes, PhotoLikeSamples(rows, columns, planes));
  }
  return image;
}

// Where the text goes: GLYPHMILL_BENCH_DIR, else tmpfs, else /tmp.
std::string OutputPath() {
  std::string folder;
  if (const char* dir = std::getenv("GLYPHMILL_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    folder = dir;
  } else {
    struct stat info {};
    folder = (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode)) ? "/dev/shm" : "/tmp";
  }
  return folder + "/glyphmill-bench-" + std::to_string(getpid()) + ".txt";
}

void SetCounters(benchmark::State& state, int32_t rows, int32_t columns, int32_t planes) {
  const int64_t samples = int64_t(rows) * columns * planes;
  state.SetItemsProcessed(int64_t(state.iterations()) * samples);
  state.counters["rows"] = rows;
  state.counters["samples"] = double(samples);
}

// The whole export through PluginMain on the host library: prepare, start
// (every band, row and write), finish.
void BM_Export(benchmark::State& state) {
  const int32_t planes = int32_t(state.range(0));
  const int32_t columns = int32_t(state.range(1));
  const auto image = ImageFor(columns, planes);
  const std::string path = OutputPath();

  gmhost::UiScript::Install();
  gmhost::Host host(&PluginMain);
  host.SetLogging(false);
  host.SetDocument(ModeFor(planes), image, "bench.psd");
  std::string recorded = path;
  recorded.append(2, '\0');
  gmhost::Descriptor descriptor;
  descriptor.items.emplace_back(keyOutputPath, gmhost::DescriptorValue::Alias(recorded));
  host.SetPlayback(&descriptor, plugInDialogDontDisplay);

  for (auto _ : state) {
    const int16_t result = host.RunExport();
    if (result != noErr) {
      state.SkipWithError(("export failed with " + std::to_string(result) + ": " + host.LastError()).c_str());
      break;
    }
  }
  struct stat info {};
  const int64_t expected = int64_t(image->Rows()) * (int64_t(columns) * planes + 1);
  if (stat(path.c_str(), &info) != 0 || info.st_size != expected)
    state.SkipWithError("the text file does not have the expected size");
  unlink(path.c_str());
  SetCounters(state, image->Rows(), columns, planes);
}

// The same sample bytes copied band by band into a band-sized buffer.
void BM_MemcpyLimit(benchmark::State& state) {
  const int32_t planes = int32_t(state.range(0));
  const int32_t columns = int32_t(state.range(1));
  const auto image = ImageFor(columns, planes);
  const int32_t rows = image->Rows();
  const size_t rowLength = size_t(columns) * size_t(planes);
  const int32_t rowsPerBand = RowsPerBand(columns, planes);
  std::vector<uint8_t> band(size_t(rowsPerBand) * rowLength);
  const uint8_t* samples = image->Samples().data();

  for (auto _ : state) {
    for (int32_t top = 0; top < rows; top += rowsPerBand) {
      const int32_t count = top + rowsPerBand < rows ? rowsPerBand : rows - top;
      std::memcpy(band.data(), samples + size_t(top) * rowLength, size_t(count) * rowLength);
      benchmark::DoNotOptimize(band.data());
      benchmark::ClobberMemory();
    }
  }
  SetCounters(state, rows, columns, planes);
}

// The same text file written with one write per line: remove, create, write
// every line, close, as the export does.
void BM_WriteLimit(benchmark::State& state) {
  const int32_t planes = int32_t(state.range(0));
  const int32_t columns = int32_t(state.range(1));
  const int32_t rows = RowsFor(columns, planes);
  const size_t lineLength = size_t(columns) * size_t(planes) + 1;
  std::string line(lineLength, '@');
  line.back() = '\n';
  const std::string path = OutputPath();

  for (auto _ : state) {
    unlink(path.c_str());
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) {
      state.SkipWithError("cannot create the text file");
      break;
    }
    bool written = true;
    for (int32_t r = 0; r < rows && written; ++r) written = write(file, line.data(), lineLength) == ssize_t(lineLength);
    close(file);
    if (!written) {
      state.SkipWithError("a write failed");
      break;
    }
  }
  unlink(path.c_str());
  SetCounters(state, rows, columns, planes);
}

// The sample-to-character conversion alone, in memory, for each converter
// this processor can run: about 8 Mi samples in rows of 4000.
void BM_Convert(benchmark::State& state) {
  const auto converter = RowConverter(state.range(0));
  if (!RowConverterAvailable(converter)) {
    state.SkipWithError("this processor cannot run this converter");
    return;
  }
  constexpr int32_t kRowLength = 4000;
  const int32_t rows = int32_t(kTargetSamples / kRowLength);
  const std::vector<uint8_t> samples = PhotoLikeSamples(rows, kRowLength, 1);
  std::vector<char> line(kRowLength);
  for (auto _ : state) {
    for (int32_t r = 0; r < rows; ++r) {
      ConvertSamples(converter, samples.data() + size_t(r) * kRowLength, line.data(), kRowLength);
      benchmark::DoNotOptimize(line.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(rows) * kRowLength);
  state.counters["samples"] = double(int64_t(rows) * kRowLength);
}

void Shapes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"planes", "width"});
  for (int planes : kPlanes)
    for (int width : kWidths) benchmark->Args({planes, width});
  // The machine is shared: the fastest repetition is the one least disturbed.
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

BENCHMARK(BM_Export)->Apply(Shapes);
BENCHMARK(BM_MemcpyLimit)->Apply(Shapes);
BENCHMARK(BM_WriteLimit)->Apply(Shapes);
// Converter numbers: 0 portable (pair table), 1 SSSE3, 2 AVX2.
BENCHMARK(BM_Convert)
    ->ArgName("converter")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
