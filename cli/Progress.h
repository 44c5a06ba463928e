// A one-line progress bar on standard error, fed by the module's progress
// reports: rows done and total, rate and time left. Drawn only when standard
// error is a terminal; redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace glyphmill::cli {

class ProgressBar {
 public:
  // `enabled` false draws nothing at all.
  ProgressBar(std::string label, bool enabled);
  ~ProgressBar();
  void Update(int32_t done, int32_t total);
  // Erases the bar.
  void Clear();

  static bool StandardErrorIsTerminal();

 private:
  void Draw(int32_t done, int32_t total);

  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace glyphmill::cli
