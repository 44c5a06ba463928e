// Shared pieces of the export tests: the expected text built from the ramp's
// run table (written out here as data, apart from the module's own table), a
// scratch folder, and a fixture around one host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gmhost/Host.h"
#include "host/PIExport.h"
#include "tests/support/DensityRuns.h"
#include "tests/wine/PlatformFacilities.h"

namespace exporttest {

// The density ramp's runs, lightest first (tests/support/DensityRuns.h).
using RampRun = test_support::DensityRun;
const std::vector<RampRun>& RampRuns();
// The character a sample becomes, looked up in RampRuns().
char ExpectedCharacter(uint8_t sample);
// The whole file the module should write for an image: one line per row,
// one character per sample, each line ending in a line feed.
std::string ExpectedText(int32_t rows, int32_t columns, int32_t planes, const std::vector<uint8_t>& samples);

// Samples that visit every value, differing between rows, columns and planes.
std::vector<uint8_t> PatternSamples(int32_t rows, int32_t columns, int32_t planes);

// The file's bytes; nullopt when it does not exist.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// Makes a file read-only the platform's way: no write permission bits on
// Linux, the read-only attribute on Windows.
void MakeReadOnly(const std::filesystem::path& path);

// The regular files directly in `folder`, by name, with their bytes.
std::map<std::string, std::string> FilesIn(const std::filesystem::path& folder);
// The one file in `folder` whose name ends in ".tmp", or an empty path.
std::filesystem::path TemporaryFileIn(const std::filesystem::path& folder);

// The name the module gives its temporary file beside `target` (a path whose
// folder is empty, or ends in a separator or drive), for its `attempt`-th try:
// "<name>.glyphmill-<pid>.tmp", or "glyphmill-<pid>.tmp" where that would
// make the path longer than 259 characters or the name longer than 255.
std::string TemporaryNameFor(const std::string& target, unsigned long processId, unsigned attempt = 1);

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // The folder as the module sees it in a path, with its trailing separator.
  std::string Folder() const { return path_.string() + char(std::filesystem::path::preferred_separator); }

 private:
  std::filesystem::path path_;
};

// The recorded path text as the host keeps it: the text and two NUL bytes.
std::vector<uint8_t> RecordedPathBytes(const std::string& text);
// A descriptor holding one 'In  ' alias with the given text.
gmhost::Descriptor DescriptorWithPath(const std::string& text);
// The bytes of the 'In  ' alias in a descriptor; nullopt when it has none.
std::optional<std::vector<uint8_t>> RecordedAlias(const gmhost::Descriptor& descriptor);

// One host running the module, a scratch folder, the scripted UI and
// the stand-in's fault hooks cleared before and after each test.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A document of the given mode and samples, named `name` in the scratch folder.
  void SetImage(int16_t mode, int32_t rows, int32_t columns, int32_t planes, std::vector<uint8_t> samples,
                const std::string& name = "photo.psd");
  // Replays without dialog and without a recorded path, so the output path is
  // the document's own with ".txt".
  void ReplayWithoutDialog();
  std::string OutputPath(const std::string& name = "photo.txt") const { return scratch.Folder() + name; }
  // The calls of the given names in the host's log, in order.
  std::vector<gmhost::CallRecord> CallsNamed(std::initializer_list<const char*> names) const;

  ScratchFolder scratch;
  std::unique_ptr<gmhost::Host> host;
  gmhost::UiScript* ui = nullptr;
};

}  // namespace exporttest
