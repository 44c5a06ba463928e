/*
 * Starts the program under test through the shared runner and reduces a folder's files to
 * comparable strings, so that snapshots taken before and after a run show what changed.
 */
#include "RunProgram.h"

#include <functional>

namespace cli_test {

RunResult RunGlyphmill(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
  return test_support::RunProgram(GLYPHMILL_PROGRAM, args, cwd, input);
}

std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  // std::hash is only stable within one execution: compare snapshots from the same process.
  for (const auto& [path, bytes] : test_support::FolderContents(folder))
    files.emplace_back(
        path, std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes)));
  return files;
}

}  // namespace cli_test
