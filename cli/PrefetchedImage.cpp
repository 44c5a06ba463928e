#include "PrefetchedImage.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace glyphmill::cli {

PrefetchedImage::PrefetchedImage(gmhost::ImageSource& source, size_t aheadBytes)
    : source_(&source), rows_(source_->Rows()), columns_(source_->Columns()), planes_(source_->Planes()) {
  rowBytes_ = size_t(columns_ > 0 ? columns_ : 0) * size_t(planes_ > 0 ? planes_ : 0);
  size_t slots = rowBytes_ > 0 ? aheadBytes / rowBytes_ : 2;
  if (slots < 2) slots = 2;
  if (rows_ > 0 && slots > size_t(rows_)) slots = size_t(rows_);
  slots_ = int32_t(std::min<size_t>(slots, size_t(INT32_MAX)));
  block_ = std::max<int32_t>(1, slots_ / 4);
}

PrefetchedImage::~PrefetchedImage() { Stop(); }

void PrefetchedImage::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  slotsFree_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefetchedImage::Decode() {
  for (int32_t row = 0; row < rows_; ++row) {
    if (row - consumed_.load() >= slots_) {
      // The ring is full: sleep until a block of slots is free.
      std::unique_lock<std::mutex> lock(mutex_);
      const int32_t wanted = row - slots_ + block_;
      threadWaitsFor_ = wanted;
      slotsFree_.wait(lock, [&] { return stopping_ || consumed_.load() >= wanted; });
      threadWaitsFor_ = -1;
    }
    if (stopping_) return;
    // The slot of `row` is free: the host has taken the row that used it.
    // An exception ends the thread as a failed row would: it must not
    // leave the thread, which would end the program.
    bool read = false;
    std::string thrown;
    try {
      read = source_->ReadRow(row, ring_.data() + size_t(row % slots_) * rowBytes_);
    } catch (const std::bad_alloc&) {
      thrown = "row " + std::to_string(row) + " cannot be read: out of memory";
    } catch (const std::exception& e) {
      thrown = "row " + std::to_string(row) + " cannot be read: " + e.what();
    } catch (...) {
      thrown = "row " + std::to_string(row) + " cannot be read";
    }
    if (!read) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
          error_ = thrown.empty() ? source_->Error() : thrown;
        } catch (...) {
          error_.clear();  // no memory for the message: Error() is empty, the row still fails
        }
        failed_ = true;
      }
      rowsReady_.notify_all();
      return;
    }
    decoded_ = row + 1;
    const int32_t hostWants = hostWaitsFor_.load();
    if (hostWants >= 0 && row + 1 >= hostWants) {
      std::lock_guard<std::mutex> lock(mutex_);  // the host is between its check and its sleep, or asleep
      rowsReady_.notify_all();
    }
  }
}

void PrefetchedImage::Start() {
  if (direct_ || thread_.joinable() || consumed_ != 0 || rowBytes_ == 0) return;
  try {
    ring_.resize(size_t(slots_) * rowBytes_);
#if !defined(_WIN32)
    // The stop signals go to the host's thread alone: the decoding thread
    // starts with them blocked (it inherits this mask), so two signals
    // sent together are taken in their order, and a wait of the host's
    // (the save dialog, standard output) sees them.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct Restore {
      sigset_t mask;
      ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
#endif
    thread_ = std::thread([this] { Decode(); });
  } catch (const std::exception&) {  // no memory or no thread: read in place
    direct_ = true;
  }
}

bool PrefetchedImage::ReadRow(int32_t row, uint8_t* out) {
  if (!direct_) {
    // Unless started before, nothing is decoded before the host asks for the first row.
    if (row == 0) Start();
    if (!direct_ && thread_.joinable() && row == consumed_.load()) {
      if (decoded_.load() <= row) {
        // Sleep until a block of rows is ready (or the last ones, or a failure).
        std::unique_lock<std::mutex> lock(mutex_);
        const int32_t wanted = std::min(row + block_, rows_);
        hostWaitsFor_ = wanted;
        rowsReady_.wait(lock, [&] { return failed_.load() || decoded_.load() >= wanted; });
        hostWaitsFor_ = -1;
        if (decoded_.load() <= row) return false;  // the source failed at this row; Error() says why
      }
      std::memcpy(out, ring_.data() + size_t(row % slots_) * rowBytes_, rowBytes_);
      consumed_ = row + 1;
      const int32_t threadWants = threadWaitsFor_.load();
      if (threadWants >= 0 && row + 1 >= threadWants) {
        std::lock_guard<std::mutex> lock(mutex_);
        slotsFree_.notify_all();
      }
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
  if (!direct_ && thread_.joinable()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_ ? error_ : std::string();
  }
  return source_->Error();
}

}  // namespace glyphmill::cli
