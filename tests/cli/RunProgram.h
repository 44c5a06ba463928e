// Runs the glyphmill program as a user would, with its output captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TestFiles.h"

namespace cli_test {

using test_support::RunResult;

// Runs the program with `args` in folder `cwd`, feeding `input` on standard input.
RunResult RunGlyphmill(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "");

// A fresh folder for one test, removed with the object.
class TempFolder : public test_support::ScratchFolder {
 public:
  TempFolder() : ScratchFolder("glyphmill-cli-test") {}
};

// Every file under `folder` with its size and a hash of its bytes, for
// checking what changed.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& folder);

}  // namespace cli_test
