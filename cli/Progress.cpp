/*
 * Paints one status line on standard error, erasing and rewriting it in place. Update records the
 * counts, then calls Draw unless the last draw was under 100 ms ago; Redraw repeats the recorded
 * counts without that wait. Clear erases the line, and the destructor calls it.
 */
#include "Progress.h"

#include <cmath>
#include <cstdio>

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace glyphmill::cli {
namespace {

int TerminalColumns() {
#if !defined(_WIN32)
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
#endif
  return 80;
}

std::string Duration(double seconds) {
  // Draw passes -1 while no rate is known; 359999 seconds is 99:59:59, the longest time shown.
  if (seconds < 0 || seconds > 359999) return "--:--";
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

std::string Rate(double rowsPerSecond) {
  char text[32];
  if (rowsPerSecond >= 10000) {
    std::snprintf(text, sizeof text, "%.0fk", rowsPerSecond / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f", rowsPerSecond);
  }
  return text;
}

}  // namespace

bool ProgressBar::StandardErrorIsTerminal() {
#if !defined(_WIN32)
  return isatty(STDERR_FILENO) != 0;
#else
  return false;
#endif
}

ProgressBar::ProgressBar(std::string label, bool enabled, std::string unit)
    : label_(std::move(label)), enabled_(enabled), unit_(std::move(unit)), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::Update(int32_t done, int32_t total) {
  if (!enabled_ || total <= 0) return;
  lastDone_ = done;
  lastTotal_ = total;
  const auto now = std::chrono::steady_clock::now();
  // The counts are already stored when this returns, so Redraw shows the newest ones. After Clear,
  // drawn_ is false and the next call draws at once.
  if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  Draw(done, total);
}

void ProgressBar::Draw(int32_t done, int32_t total) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? done / elapsed : 0;
  const double left = rate > 0 ? (total - done) / rate : -1;
  const std::string numbers = " " + std::to_string(done) + "/" + std::to_string(total) + " " + unit_ + "  " +
                              Rate(rate) + " " + unit_ + "/s  " + Duration(left) + " left";
  std::string label = label_;
  const int columns = TerminalColumns();
  // Keeps the label's end: at 80 columns, a label over 26 bytes becomes "..." and its last 23.
  if (int(label.size()) > columns / 3) label = "..." + label.substr(label.size() - size_t(columns / 3 - 3));
  // One column stays free against wrapping, since the carriage return in the output reaches only
  // the start of the current row; the 3 covers " [" and "]".
  const int width = columns - 1 - int(label.size()) - 3 - int(numbers.size());
  std::string bar;
  if (width >= 10) {
    const int filled = int(double(width) * done / total);
    bar = " [" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '-') + "]";
  }
  std::fprintf(stderr, "\r\033[K%s%s%s", label.c_str(), bar.c_str(), numbers.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Redraw() {
  if (enabled_ && lastTotal_ > 0) Draw(lastDone_, lastTotal_);
}

void ProgressBar::Clear() {
  // Keeps escape codes out of the output when no bar is on screen, as with a disabled one.
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace glyphmill::cli
