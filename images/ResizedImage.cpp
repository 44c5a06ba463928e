// The image at another size: rows read in order from the reader, resampled
// by libswscale, each plane as its own 8-bit gray plane (GRAY8 to GRAY8
// keeps the samples' meaning in every colour model and makes no round trip
// through YUV), and served in order.
//
// libswscale is loaded when the first image is resized, not when the
// program starts: it and the libraries it brings (libavutil and the video
// libraries that one links) would slow every start-up.
//
// sws_scale takes the source in slices, top to bottom, and keeps what its
// filter still needs; each call writes the destination rows it can finish,
// at their row numbers in the destination image. The destination is a
// window of a few rows, handed to each call at the offset that puts the
// call's first row at the window's start, and a canary row after the window
// tells whether a call wrote more rows than it could hold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ReaderSupport.h"
#include "images/ImageFile.h"

#if defined(GLYPHMILL_HAVE_SWSCALE)
#include "LoadedLibrary.h"

extern "C" {
#include <libswscale/swscale.h>
#include <libswscale/version_major.h>
}
#endif

namespace glyphmill::cli {

#if defined(GLYPHMILL_HAVE_SWSCALE)
namespace {

#define GM_STRINGIFY_VALUE(x) #x
#define GM_STRINGIFY(x) GM_STRINGIFY_VALUE(x)
constexpr char kSwscaleLibrary[] = "libswscale.so." GM_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);

// The three calls glyphmill makes, from the library loaded at run time.
// Lazy binding: most of the library's symbols, and its libraries', are
// never called.
struct SwscaleFunctions : LibraryFunctions {
  SwscaleFunctions()
      : LibraryFunctions({kSwscaleLibrary, "libswscale6", LibraryName::Message::CannotLoad, /*lazy=*/true}) {}
  Function<decltype(&sws_getContext)> getContext{this, "sws_getContext"};
  Function<decltype(&sws_freeContext)> freeContext{this, "sws_freeContext"};
  Function<decltype(&sws_scale)> scale{this, "sws_scale"};
};

// One filter for every plane: Lanczos (three lobes), with libswscale's exact
// rounding.
constexpr int kFilterFlags = SWS_LANCZOS | SWS_ACCURATE_RND;
// libswscale's slice-wise scaling is reliable up to about 25 times smaller
// in one step, and refuses to enlarge more than about 5000 times; more is
// done in several steps of at most this factor.
constexpr int64_t kMaxStepFactor = 16;
// Source rows handed over in one call.
constexpr int32_t kSliceRows = 8;
// Row strides with room for the library's vector loads and stores.
constexpr size_t kRowPadding = 64;

size_t StrideFor(int32_t columns) {
  return (size_t(columns) + kRowPadding - 1) / kRowPadding * kRowPadding + kRowPadding;
}

// The destination rows one call may write: those whose filter ends in the
// slice just given, with the filter's span rounded up generously (three
// lobes on each side, at the source's scale when shrinking, and the
// library's alignment), and all the rest in the last call, whose filters
// are cut at the image's end.
int32_t WindowRowsFor(int32_t sourceRows, int32_t rows) {
  const double scale = double(rows) / double(sourceRows);
  const double filterRows = 6.0 * std::ceil(std::max(1.0, 1.0 / scale)) + 16.0;
  const double bound = std::ceil((kSliceRows + 2.0 * filterRows) * scale) + 4.0;
  return int32_t(std::min<double>(rows, bound));
}

constexpr uint8_t kCanary = 0xA5;

class ResizedReader final : public ImageReader {
 public:
  ResizedReader(std::unique_ptr<ImageReader> stored, int32_t columns, int32_t rows)
      : stored_(std::move(stored)), columns_(columns), rows_(rows) {
    TakeLayout();
  }
  ~ResizedReader() override { FreeContexts(); }
  ResizedReader(const ResizedReader&) = delete;
  ResizedReader& operator=(const ResizedReader&) = delete;

  bool ReadAsGray() override {
    if (started_) return false;
    const bool gray = stored_->ReadAsGray();
    TakeLayout();
    return gray;
  }

  // What the stages need in memory, for the decode limit.
  void CountMemory(DecodeMemory& memory) const {
    const uint64_t planes = uint64_t(layout_.colorPlanes) + (layout_.hasAlpha ? 1u : 0u);
    const uint64_t windowRows = uint64_t(WindowRowsFor(stored_->Rows(), rows_)) + 1;
    memory.Add({planes, windowRows, StrideFor(columns_)});
    memory.Add({planes, uint64_t(kSliceRows), StrideFor(stored_->Columns())});
    memory.Add({uint64_t(stored_->Columns()), uint64_t(stored_->Planes())});
    // libswscale's own lines: the horizontally scaled rows its vertical
    // filter spans, 16 bits a sample.
    const double filterRows = 6.0 * std::ceil(std::max(1.0, double(stored_->Rows()) / rows_)) + 16.0;
    memory.Add({planes, uint64_t(filterRows), uint64_t(columns_), 2});
    // Its filters: for every destination column and row, a coefficient of 16
    // bits a tap and a source position, as wide as the filter spans.
    const double filterColumns = 6.0 * std::ceil(std::max(1.0, double(stored_->Columns()) / columns_)) + 16.0;
    memory.Add({planes, uint64_t(columns_), uint64_t(filterColumns), 2}).Add({planes, uint64_t(columns_), 8});
    memory.Add({planes, uint64_t(rows_), uint64_t(filterRows), 2}).Add({planes, uint64_t(rows_), 8});
  }

  uint64_t HeldBytes() const override {
    DecodeMemory memory;
    CountMemory(memory);
    return memory.Add({stored_->HeldBytes()}).Bytes();
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    if (!started_ || row < windowFirst_) {
      if (!Start()) return false;
    }
    while (row >= windowFirst_ + windowCount_) {
      if (!FeedSlice()) return false;
    }
    const size_t planes = size_t(Planes());
    const size_t at = size_t(row - windowFirst_) * dstStride_;
    for (size_t p = 0; p < planes; ++p) {
      const uint8_t* plane = window_[p].data() + at;
      for (size_t x = 0; x < size_t(columns_); ++x) out[x * planes + p] = plane[x];
    }
    if (layout_.hasAlpha) Unpremultiply(out);
    return true;
  }

 private:
  void TakeLayout() {
    const ImageLayout& stored = stored_->Layout();
    layout_ = stored;
    layout_.columns = columns_;
    layout_.rows = rows_;
    // Indices cannot be averaged: the colours they stand for are. A bitmap
    // resampled has levels of gray between its black and white.
    if (stored.model == ColorModel::Indexed) {
      layout_.model = ColorModel::RGB;
      layout_.colorPlanes = 3;
      layout_.palette = Palette{};
    } else if (stored.model == ColorModel::Bitmap) {
      layout_.model = ColorModel::Gray;
    }
    layout_.bitsPerSample = 8;
  }

  void FreeContexts() {
    for (SwsContext* context : contexts_)
      if (context) LoadedOnce<SwscaleFunctions>().freeContext(context);
    contexts_.clear();
  }

  bool Start() {
    const SwscaleFunctions* library = LoadOnce<SwscaleFunctions>("resizing", error_);
    if (!library) return false;
    FreeContexts();
    const size_t planes = size_t(Planes());
    const int32_t sourceColumns = stored_->Columns(), sourceRows = stored_->Rows();
    for (size_t p = 0; p < planes; ++p) {
      SwsContext* context = library->getContext(sourceColumns, sourceRows, AV_PIX_FMT_GRAY8, columns_, rows_,
                                                AV_PIX_FMT_GRAY8, kFilterFlags, nullptr, nullptr, nullptr);
      if (!context) {
        error_ = "libswscale cannot resample " + std::to_string(sourceColumns) + " x " + std::to_string(sourceRows) +
                 " pixels to " + std::to_string(columns_) + " x " + std::to_string(rows_);
        return false;
      }
      contexts_.push_back(context);
    }
    srcStride_ = StrideFor(sourceColumns);
    dstStride_ = StrideFor(columns_);
    windowRows_ = WindowRowsFor(sourceRows, rows_);
    slices_.assign(planes, std::vector<uint8_t>(size_t(kSliceRows) * srcStride_, 0));
    // The window and, after it, the canary row.
    window_.assign(planes, std::vector<uint8_t>((size_t(windowRows_) + 1) * dstStride_, 0));
    for (std::vector<uint8_t>& window : window_)
      std::fill(window.begin() + std::ptrdiff_t(size_t(windowRows_) * dstStride_), window.end(), kCanary);
    storedRow_.assign(size_t(sourceColumns) * size_t(stored_->Planes()), 0);
    nextSourceRow_ = 0;
    produced_ = 0;
    windowFirst_ = 0;
    windowCount_ = 0;
    started_ = true;
    return true;
  }

  // Reads the next slice of source rows into the planes, colours weighted
  // by alpha, and hands it to the library; the rows it finishes are then in
  // the window.
  bool FeedSlice() {
    const int32_t sourceRows = stored_->Rows();
    if (nextSourceRow_ >= sourceRows) {
      error_ = "the resampler gave fewer rows than asked for";
      return false;
    }
    const int32_t count = std::min(kSliceRows, sourceRows - nextSourceRow_);
    const ImageLayout& stored = stored_->Layout();
    const size_t inPlanes = size_t(stored_->Planes());
    const size_t colorPlanes = size_t(layout_.colorPlanes);
    const bool alpha = layout_.hasAlpha;
    const size_t sourceColumns = size_t(stored_->Columns());
    const bool plain = !alpha && stored.model != ColorModel::Indexed;
    for (int32_t i = 0; i < count; ++i) {
      const size_t at = size_t(i) * srcStride_;
      // One plane as it is: read straight into the slice.
      uint8_t* const into = plain && inPlanes == 1 ? slices_[0].data() + at : storedRow_.data();
      if (!stored_->ReadRow(nextSourceRow_ + i, into)) {
        error_ = stored_->Error();
        return false;
      }
      if (into != storedRow_.data()) continue;
      if (plain) {
        for (size_t p = 0; p < inPlanes; ++p) {
          const uint8_t* from = storedRow_.data() + p;
          uint8_t* to = slices_[p].data() + at;
          for (size_t x = 0; x < sourceColumns; ++x) to[x] = from[x * inPlanes];
        }
        continue;
      }
      for (size_t x = 0; x < sourceColumns; ++x) {
        const uint8_t* pixel = storedRow_.data() + x * inPlanes;
        uint8_t colour[3];
        const uint8_t* samples = pixel;
        if (stored.model == ColorModel::Indexed) {
          const uint8_t index = pixel[0];
          colour[0] = stored.palette.red[index];
          colour[1] = stored.palette.green[index];
          colour[2] = stored.palette.blue[index];
          samples = colour;
        }
        const unsigned a = alpha ? pixel[stored.colorPlanes] : 255u;
        for (size_t p = 0; p < colorPlanes; ++p)
          slices_[p][at + x] = alpha ? uint8_t((samples[p] * a + 127u) / 255u) : samples[p];
        if (alpha) slices_[colorPlanes][at + x] = uint8_t(a);
      }
    }
    const SwscaleFunctions& library = LoadedOnce<SwscaleFunctions>();
    int written = -1;
    for (size_t p = 0; p < contexts_.size(); ++p) {
      const uint8_t* const source[4] = {slices_[p].data(), nullptr, nullptr, nullptr};
      const int sourceStride[4] = {int(srcStride_), 0, 0, 0};
      // The library writes row y at destination + y * stride: the window
      // stands for the rows from `produced_` on. The address is made as an
      // integer, as it lies before the window.
      uint8_t* const destination[4] = {reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(window_[p].data()) -
                                                                  uintptr_t(produced_) * dstStride_),
                                       nullptr, nullptr, nullptr};
      const int destinationStride[4] = {int(dstStride_), 0, 0, 0};
      const int rows =
          library.scale(contexts_[p], source, sourceStride, nextSourceRow_, count, destination, destinationStride);
      if (rows < 0 || (written >= 0 && rows != written)) {
        error_ = "the resampler failed";
        return false;
      }
      written = rows;
      const uint8_t* canary = window_[p].data() + size_t(windowRows_) * dstStride_;
      if (rows > windowRows_ || std::any_of(canary, canary + dstStride_, [](uint8_t b) { return b != kCanary; })) {
        error_ = "the resampler wrote more rows than its window holds";
        return false;
      }
    }
    nextSourceRow_ += count;
    windowFirst_ = produced_;
    windowCount_ = written;
    produced_ += written;
    return true;
  }

  // Colours back from their alpha-weighted form.
  void Unpremultiply(uint8_t* out) const {
    const size_t planes = size_t(Planes());
    const size_t colorPlanes = size_t(layout_.colorPlanes);
    for (size_t x = 0; x < size_t(columns_); ++x) {
      uint8_t* pixel = out + x * planes;
      const unsigned a = pixel[colorPlanes];
      for (size_t p = 0; p < colorPlanes; ++p)
        pixel[p] = a == 0 ? 0 : uint8_t(std::min(255u, (pixel[p] * 255u + a / 2) / a));
    }
  }

  std::unique_ptr<ImageReader> stored_;
  int32_t columns_, rows_;
  bool started_ = false;
  std::vector<SwsContext*> contexts_;  // one a plane
  size_t srcStride_ = 0, dstStride_ = 0;
  int32_t windowRows_ = 0;
  std::vector<std::vector<uint8_t>> slices_;  // a slice of source rows, a plane each
  std::vector<std::vector<uint8_t>> window_;  // destination rows, a plane each
  std::vector<uint8_t> storedRow_;
  int32_t nextSourceRow_ = 0;
  int32_t produced_ = 0;     // destination rows the library has written
  int32_t windowFirst_ = 0;  // the destination row at the window's start
  int32_t windowCount_ = 0;  // rows in the window
};

// A file over the document's limit, shrunk first by whole factors: each
// pixel the mean of a box of kx x ky source pixels (fewer at the right and
// bottom edges), colours weighted by alpha, indices as their colours. It
// keeps a source row and a row of sums, so that libswscale, whose buffers
// grow with the source's width, works on a row no wider than a document's.
class BoxReducedReader final : public ImageReader {
 public:
  BoxReducedReader(std::unique_ptr<ImageReader> stored, int32_t kx, int32_t ky)
      : stored_(std::move(stored)), kx_(kx), ky_(ky) {
    const ImageLayout& from = stored_->Layout();
    layout_ = from;
    layout_.columns = int32_t((int64_t(from.columns) + kx - 1) / kx);
    layout_.rows = int32_t((int64_t(from.rows) + ky - 1) / ky);
    if (from.model == ColorModel::Indexed) {
      layout_.model = ColorModel::RGB;
      layout_.colorPlanes = 3;
      layout_.palette = Palette{};
    } else if (from.model == ColorModel::Bitmap) {
      layout_.model = ColorModel::Gray;
    }
    layout_.bitsPerSample = 8;
  }

  void CountMemory(DecodeMemory& memory) const {
    memory.Add({uint64_t(stored_->Columns()), uint64_t(stored_->Planes())});
    memory.Add({uint64_t(layout_.columns), uint64_t(Planes()), sizeof(uint64_t)});
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    const ImageLayout& from = stored_->Layout();
    const size_t inPlanes = size_t(stored_->Planes()), planes = size_t(Planes());
    const size_t colorPlanes = size_t(layout_.colorPlanes), columns = size_t(layout_.columns);
    const size_t sourceColumns = size_t(from.columns);
    sourceRow_.resize(sourceColumns * inPlanes);
    sums_.assign(columns * planes, 0);
    const int32_t first = int32_t(int64_t(row) * ky_);
    const int32_t end = int32_t(std::min<int64_t>(int64_t(first) + ky_, from.rows));
    for (int32_t y = first; y < end; ++y) {
      if (!stored_->ReadRow(y, sourceRow_.data())) {
        error_ = stored_->Error();
        return false;
      }
      if (from.model != ColorModel::Indexed && !layout_.hasAlpha) {
        AddPlainRow(sourceColumns, planes);
        continue;
      }
      for (size_t x = 0; x < sourceColumns; ++x) {
        const uint8_t* pixel = sourceRow_.data() + x * inPlanes;
        uint64_t* sum = sums_.data() + x / size_t(kx_) * planes;
        uint8_t colour[3];
        const uint8_t* samples = pixel;
        if (from.model == ColorModel::Indexed) {
          colour[0] = from.palette.red[pixel[0]];
          colour[1] = from.palette.green[pixel[0]];
          colour[2] = from.palette.blue[pixel[0]];
          samples = colour;
        }
        const unsigned a = layout_.hasAlpha ? pixel[from.colorPlanes] : 1u;
        for (size_t p = 0; p < colorPlanes; ++p) sum[p] += uint64_t(samples[p]) * a;
        if (layout_.hasAlpha) sum[colorPlanes] += a;
      }
    }
    const uint64_t rows = uint64_t(end - first);
    for (size_t x = 0; x < columns; ++x) {
      const uint64_t count = rows * std::min<uint64_t>(uint64_t(kx_), sourceColumns - x * size_t(kx_));
      const uint64_t* sum = sums_.data() + x * planes;
      uint8_t* pixel = out + x * planes;
      // Without alpha a colour's sum is over `count` pixels; with it, over
      // the pixels' alpha.
      const uint64_t weight = layout_.hasAlpha ? sum[colorPlanes] : count;
      for (size_t p = 0; p < colorPlanes; ++p)
        pixel[p] = weight == 0 ? uint8_t(0) : uint8_t((sum[p] + weight / 2) / weight);
      if (layout_.hasAlpha) pixel[colorPlanes] = uint8_t((sum[colorPlanes] + count / 2) / count);
    }
    return true;
  }

 private:
  // The source row added to the sums, box by box: samples as they are.
  void AddPlainRow(size_t sourceColumns, size_t planes) {
    const uint8_t* sample = sourceRow_.data();
    uint64_t* sum = sums_.data();
    for (size_t x = 0; x < sourceColumns; x += size_t(kx_), sum += planes) {
      const size_t width = std::min(size_t(kx_), sourceColumns - x);
      for (size_t p = 0; p < planes; ++p) {
        uint64_t box = 0;
        for (size_t i = 0; i < width; ++i) box += sample[i * planes + p];
        sum[p] += box;
      }
      sample += width * planes;
    }
  }

  std::unique_ptr<ImageReader> stored_;
  int32_t kx_, ky_;
  std::vector<uint8_t> sourceRow_;
  std::vector<uint64_t> sums_;
};

// The whole factor that shrinks a side over the document's limit to the
// smallest size still at least `target`; 1 for a side within it.
int32_t BoxFactor(int32_t side, int32_t target) {
  if (side <= kMaxImageSide) return 1;
  return std::max<int32_t>(1, side / target);
}

// One side of the next step towards `target` from `side`: at most
// kMaxStepFactor times smaller or larger.
int32_t StepSide(int32_t side, int32_t target) {
  if (target > side) return int32_t(std::min<int64_t>(target, int64_t(side) * kMaxStepFactor));
  if (int64_t(side) <= int64_t(target) * kMaxStepFactor) return target;
  return int32_t((int64_t(side) + kMaxStepFactor - 1) / kMaxStepFactor);
}

}  // namespace

std::unique_ptr<ImageReader> ResizedImage(std::unique_ptr<ImageReader> reader, int32_t columns, int32_t rows,
                                          std::string& error, const ReaderWrapper& decodeAhead) {
  if (columns < 1 || rows < 1 || columns > kMaxImageSide || rows > kMaxImageSide) {
    error = "cannot be resized to " + std::to_string(columns) + " x " + std::to_string(rows) + " pixels";
    return nullptr;
  }
  reader->DecodeReduced(columns, rows);
  const ColorModel model = reader->Layout().model;
  const bool converts = model == ColorModel::Indexed || model == ColorModel::Bitmap;
  if (reader->Columns() == columns && reader->Rows() == rows && !converts) return reader;
  if (!LoadOnce<SwscaleFunctions>("resizing", error)) return nullptr;
  if (decodeAhead) reader = decodeAhead(std::move(reader));
  // The stages' buffers on top of what the reader beneath holds.
  DecodeMemory memory;
  memory.Add({reader->HeldBytes()});
  const int32_t kx = BoxFactor(reader->Columns(), columns), ky = BoxFactor(reader->Rows(), rows);
  if (kx > 1 || ky > 1) {
    auto box = std::make_unique<BoxReducedReader>(std::move(reader), kx, ky);
    box->CountMemory(memory);
    reader = std::move(box);
  }
  // Indices and bitmaps are converted by the first step, if the boxes have
  // not done it.
  bool convert = converts && kx == 1 && ky == 1;
  while (convert || reader->Columns() != columns || reader->Rows() != rows) {
    const int32_t stepColumns = StepSide(reader->Columns(), columns);
    const int32_t stepRows = StepSide(reader->Rows(), rows);
    auto step = std::make_unique<ResizedReader>(std::move(reader), stepColumns, stepRows);
    step->CountMemory(memory);
    reader = std::move(step);
    convert = false;
  }
  if (!memory.Check(
          "is an image whose resizing to " + std::to_string(columns) + " x " + std::to_string(rows) + " pixels", error))
    return nullptr;
  return reader;
}

bool HasResampler() { return true; }

#else

bool HasResampler() { return false; }

std::unique_ptr<ImageReader> ResizedImage(std::unique_ptr<ImageReader> reader, int32_t columns, int32_t rows,
                                          std::string& error, const ReaderWrapper&) {
  const ColorModel model = reader->Layout().model;
  if (reader->Columns() == columns && reader->Rows() == rows && model != ColorModel::Indexed &&
      model != ColorModel::Bitmap)
    return reader;
  error = "cannot be resized: this build of glyphmill has no resampler (libswscale)";
  return nullptr;
}

#endif

}  // namespace glyphmill::cli
