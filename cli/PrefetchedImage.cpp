#include "PrefetchedImage.h"

#include <cstring>
#include <system_error>

namespace glyphmill::cli {

PrefetchedImage::PrefetchedImage(gmhost::ImageSource& source, size_t aheadBytes)
    : source_(&source),
      rows_(source_->Rows()),
      columns_(source_->Columns()),
      planes_(source_->Planes()) {
  rowBytes_ = size_t(columns_ > 0 ? columns_ : 0) * size_t(planes_ > 0 ? planes_ : 0);
  slots_ = rowBytes_ > 0 ? aheadBytes / rowBytes_ : 2;
  if (slots_ < 2) slots_ = 2;
  if (rows_ > 0 && slots_ > size_t(rows_)) slots_ = size_t(rows_);
}

PrefetchedImage::~PrefetchedImage() { Stop(); }

void PrefetchedImage::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefetchedImage::Decode() {
  for (;;) {
    int32_t row = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || size_t(decoded_ - consumed_) < slots_; });
      if (stopping_ || decoded_ >= rows_) return;
      row = decoded_;
    }
    // The slot of `row` is free: the host has taken the row that used it.
    const bool read = source_->ReadRow(row, ring_.data() + size_t(row) % slots_ * rowBytes_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (read) {
        ++decoded_;
      } else {
        failedRow_ = row;
        error_ = source_->Error();
      }
    }
    changed_.notify_all();
    if (!read) return;
  }
}

bool PrefetchedImage::ReadRow(int32_t row, uint8_t* out) {
  if (!direct_) {
    if (!thread_.joinable() && row == 0 && consumed_ == 0 && rowBytes_ > 0) {
      // Nothing is decoded before the host asks for the first row.
      try {
        ring_.resize(slots_ * rowBytes_);
        thread_ = std::thread([this] { Decode(); });
      } catch (const std::exception&) {  // no memory or no thread: read in place
        direct_ = true;
      }
    }
    if (!direct_ && thread_.joinable() && row == consumed_) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return decoded_ > row || failedRow_ >= 0; });
        if (decoded_ <= row) return false;  // the source failed at this row; Error() says why
      }
      std::memcpy(out, ring_.data() + size_t(row) % slots_ * rowBytes_, rowBytes_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++consumed_;
      }
      changed_.notify_all();
      return true;
    }
    // Rows out of order: the source reads them itself from now on.
    Stop();
    direct_ = true;
    std::vector<uint8_t>().swap(ring_);
  }
  return source_->ReadRow(row, out);
}

std::string PrefetchedImage::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failedRow_ >= 0 && !direct_) return error_;
  if (direct_ || !thread_.joinable()) return source_->Error();
  return {};
}

}  // namespace glyphmill::cli
