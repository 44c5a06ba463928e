// An image whose rows are decoded ahead on a thread of their own, so that
// decoding overlaps the module's conversion and writing. The host's thread
// still does every callback; only the source's ReadRow runs on the other
// thread, one row after the other, a bounded number of rows ahead.
//
// The two threads pass rows through a ring without taking a lock: each
// publishes how far it got in an atomic counter. A thread that runs out of
// rows (or of free slots) sleeps until a block of them is ready, and is
// woken only when it sleeps, so a wake-up hands over many rows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmhost/Host.h"
#include "images/ImageFile.h"

namespace glyphmill::cli {

class PrefetchedImage final : public gmhost::ImageSource {
 public:
  // Rows ahead: as many as fit in `aheadBytes` (two bands at the budget), at
  // least 2. `source` must outlive this image.
  explicit PrefetchedImage(gmhost::ImageSource& source, size_t aheadBytes = size_t(1) << 20);
  ~PrefetchedImage() override;  // stops and joins the decoding thread
  PrefetchedImage(const PrefetchedImage&) = delete;
  PrefetchedImage& operator=(const PrefetchedImage&) = delete;

  int32_t Rows() const override { return rows_; }
  int32_t Columns() const override { return columns_; }
  int32_t Planes() const override { return planes_; }
  // Rows in increasing order come from the thread; any other order stops it
  // and reads the source directly from then on.
  bool ReadRow(int32_t row, uint8_t* out) override;
  std::string Error() const override;

  // Starts decoding now, before the first row is asked for (which starts it
  // otherwise).
  void Start();

 private:
  void Decode();  // the thread: reads rows 0, 1, ... into free slots
  void Stop();

  gmhost::ImageSource* source_;
  int32_t rows_, columns_, planes_;
  size_t rowBytes_;
  int32_t slots_;
  int32_t block_;              // rows a sleeping thread waits for: a quarter of the ring
  std::vector<uint8_t> ring_;  // slots_ rows; row r lives in slot r % slots_

  std::atomic<int32_t> decoded_{0};   // rows 0 .. decoded_ - 1 are in the ring
  std::atomic<int32_t> consumed_{0};  // the next row the host should ask for
  std::atomic<bool> failed_{false};   // the source could not read row decoded_
  std::atomic<bool> stopping_{false};
  // The count each thread sleeps for, or -1 when it is awake. A thread sets
  // its own under mutex_ and checks again before it sleeps; the other reads it
  // after publishing its counter and wakes it when the count is reached.
  std::atomic<int32_t> hostWaitsFor_{-1};    // decoded_ >= this
  std::atomic<int32_t> threadWaitsFor_{-1};  // consumed_ >= this
  mutable std::mutex mutex_;
  std::condition_variable rowsReady_, slotsFree_;
  std::string error_;    // the source's message for the failed row, under mutex_
  bool direct_ = false;  // prefetching is over: read the source itself
  std::thread thread_;
};

// A reader whose rows are decoded ahead, as PrefetchedImage decodes them,
// for a stage that works on them in turn (the resampler): the decoding and
// that stage's work then overlap. The thread starts at the first row, so
// ReadAsGray and DecodeReduced still reach the file's reader before it.
class PrefetchedReader final : public ImageReader {
 public:
  explicit PrefetchedReader(std::unique_ptr<ImageReader> stored) : stored_(std::move(stored)) {
    layout_ = stored_->Layout();
  }

  bool ReadAsGray() override {
    if (prefetched_) return false;
    const bool gray = stored_->ReadAsGray();
    layout_ = stored_->Layout();
    return gray;
  }
  bool DecodeReduced(int32_t minColumns, int32_t minRows) override {
    if (prefetched_) return false;
    const bool reduced = stored_->DecodeReduced(minColumns, minRows);
    layout_ = stored_->Layout();
    return reduced;
  }
  // The stored reader's and the rows decoded ahead (PrefetchedImage's default).
  uint64_t HeldBytes() const override { return stored_->HeldBytes() + (uint64_t(1) << 20); }

  // Starts decoding now, as PrefetchedImage::Start does; ReadAsGray and
  // DecodeReduced reach the file's reader no more.
  void Start() {
    if (!prefetched_) prefetched_ = std::make_unique<PrefetchedImage>(*stored_);
    prefetched_->Start();
  }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    if (!prefetched_) prefetched_ = std::make_unique<PrefetchedImage>(*stored_);
    if (prefetched_->ReadRow(row, out)) return true;
    error_ = prefetched_->Error();
    return false;
  }

 private:
  std::unique_ptr<ImageReader> stored_;
  std::unique_ptr<PrefetchedImage> prefetched_;  // declared after stored_: stopped before it goes
};

}  // namespace glyphmill::cli
