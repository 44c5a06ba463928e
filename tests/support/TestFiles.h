// Scratch folders and whole files for the tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with the
// object (read-only entries a test left behind included).
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "glyphmill-test");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // The path with a trailing slash, for joining names by hand.
  std::string Folder() const { return path_.string() + "/"; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The file's bytes, or nothing when it cannot be opened.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path);
// The file's bytes, empty when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// Every regular file under `folder` with its bytes.
std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder);

}  // namespace test_support
