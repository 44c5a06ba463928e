/*
 * Gives tests a scratch folder that lives as long as its object, and reads and writes whole files
 * in binary so that bytes compare exactly.
 */
#include "tests/support/TestFiles.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Errors are collected here instead of thrown, because an exception leaving a destructor ends
  // the program.
  std::error_code ignored;
  // Read-only entries left by a test must not keep the folder.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::optional<std::string> ReadFileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string ReadFile(const fs::path& path) { return ReadFileBytes(path).value_or(""); }

void WriteFileBytes(const fs::path& path, const std::string& bytes) {
  // trunc drops old contents, so a shorter text leaves no tail.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), std::streamsize(bytes.size()));
}

std::map<std::string, std::string> FolderContents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  std::error_code ignored;
  // The end iterator also results when the folder cannot be opened, which gives an empty map.
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    if (it->is_regular_file(ignored)) contents[it->path().string()] = ReadFile(it->path());
  return contents;
}

}  // namespace test_support
