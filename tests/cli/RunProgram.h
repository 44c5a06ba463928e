// Runs the glyphmill program as a user would, with its output captured.
#pragma once

#include <string>
#include <vector>

namespace cli_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// Runs the program with `args` in folder `cwd`, feeding `input` on standard input.
RunResult RunGlyphmill(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "");

// A fresh folder for one test, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every file under `folder` with its size and a hash of its bytes, for
// checking what changed.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& folder);

}  // namespace cli_test
