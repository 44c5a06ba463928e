// An image whose rows are decoded ahead on a thread of their own, so that
// decoding overlaps the module's conversion and writing. The host's thread
// still does every callback; only the source's ReadRow runs on the other
// thread, one row after the other, a bounded number of rows ahead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmhost/Host.h"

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

 private:
  void Decode();  // the thread: reads rows 0, 1, ... into free slots
  void Stop();

  gmhost::ImageSource* source_;
  int32_t rows_, columns_, planes_;
  size_t rowBytes_;
  size_t slots_;
  std::vector<uint8_t> ring_;  // slots_ rows; row r lives in slot r % slots_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t decoded_ = 0;       // rows 0 .. decoded_ - 1 were read
  int32_t consumed_ = 0;      // the next row the host should ask for
  int32_t failedRow_ = -1;    // the row the source could not read (-1: none)
  std::string error_;
  bool stopping_ = false;
  bool direct_ = false;       // prefetching is over: read the source itself
  std::thread thread_;
};

}  // namespace glyphmill::cli
