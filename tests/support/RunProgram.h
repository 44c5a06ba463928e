// Runs a program as a user would, with its output captured.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal
  std::string out;
  std::string err;
  long peakKiB = 0;  // the most memory it had resident at once (ru_maxrss)
};

// Runs `program` with `args` in folder `cwd` (the current one when empty),
// feeding `input` on standard input. Throws when the program cannot start.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& input = "");

}  // namespace test_support
