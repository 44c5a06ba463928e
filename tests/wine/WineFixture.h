// A fixture for tests of the real Glyphmill.8be under Wine: the module loaded
// with LoadLibraryA, the host library driving it, and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gmhost/Host.h"

namespace winetest {

inline constexpr DescriptorKeyID kKeyIn = FourCC('I', 'n', ' ', ' ');

// The module's path in Windows form (a Linux path becomes one on drive Z:):
// the built one, or the one GLYPHMILL_TEST_MODULE names.
std::string ModulePath();
// The text the module writes for an image: one ramp character a sample, one
// line a row.
std::string ExpectedText(const gmhost::MemoryImage& image);
// A small image whose samples cover the whole range.
std::shared_ptr<gmhost::MemoryImage> GradientImage(int32_t rows, int32_t columns, int32_t planes);
// The file's bytes, or nullopt-like empty with exists false.
bool ReadFile(const std::string& path, std::string& bytes);
bool FileExists(const std::string& path);
// Windows paths compare without regard to case.
std::string Lowercase(std::string text);

class WineModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A playback that hands the module `pathText` as its recorded path.
  void PlayBack(const std::string& pathText, int16_t playInfo);
  // The 'In  ' alias the module recorded at the last finish, or "<none>".
  std::string RecordedPath() const;

  std::unique_ptr<gmhost::LoadedModule> module_;
  std::unique_ptr<gmhost::Host> host_;
  std::string folder_;  // the scratch folder, ending in a backslash
};

}  // namespace winetest
