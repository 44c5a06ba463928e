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
  // `enabled` false draws nothing at all. `unit` names what is counted.
  ProgressBar(std::string label, bool enabled, std::string unit = "rows");
  ~ProgressBar();
  void Update(int32_t done, int32_t total);
  // Erases the bar.
  void Clear();
  // Draws the bar again as it was last (after a line was printed above it).
  void Redraw();

  static bool StandardErrorIsTerminal();

 private:
  void Draw(int32_t done, int32_t total);

  std::string label_;
  bool enabled_;
  std::string unit_;
  int32_t lastDone_ = 0, lastTotal_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace glyphmill::cli
