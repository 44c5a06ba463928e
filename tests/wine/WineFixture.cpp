/*
 * Loads the plug-in module, gives each test a host and an empty scratch folder, and computes the
 * text an export should produce. SetUp() builds these in the order module, host, folder, and
 * TearDown() undoes them in the same order except that the host goes before the module. Tests feed
 * a GradientImage() to the host and compare the file read back with ExpectedText(). PlayBack() and
 * RecordedPath() are the two ends of the path descriptor: what the module is given and what it
 * recorded.
 */
#include "tests/wine/WineFixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "convert/BandExport.h"

namespace winetest {

std::string ModulePath() {
  // GLYPHMILL_TEST_MODULE names another copy, as the release tests do with
  // the module an installer put into a plug-ins folder.
  const char* other = std::getenv("GLYPHMILL_TEST_MODULE");
  // A variable that is set but empty counts as not set.
  std::string path = other != nullptr && *other != '\0' ? other : GLYPHMILL_MODULE_PATH;
  // Must come before the slashes are turned, since it looks for a leading '/'. "/opt/a.8be"
  // becomes "Z:\opt\a.8be".
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string ExpectedText(const gmhost::MemoryImage& image) {
  std::string text;
  const auto& samples = image.Samples();
  size_t rowLength = size_t(image.Columns()) * size_t(image.Planes());
  for (int32_t row = 0; row < image.Rows(); ++row) {
    // The ramp is read backwards: sample 0 takes entry 255 and sample 255 takes entry 0.
    for (size_t i = 0; i < rowLength; ++i) text += DensityRamp[255 - samples[size_t(row) * rowLength + i]];
    text += '\n';
  }
  return text;
}

std::shared_ptr<gmhost::MemoryImage> GradientImage(int32_t rows, int32_t columns, int32_t planes) {
  std::vector<uint8_t> samples(size_t(rows) * size_t(columns) * size_t(planes));
  // 37 is odd, so the values run through all 256 before repeating: 11, 48, 85 and so on. A smaller
  // image holds only the first of them.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t((i * 37u + 11u) % 256u);
  return std::make_shared<gmhost::MemoryImage>(rows, columns, planes, std::move(samples));
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(std::filesystem::path(path)); }

std::string Lowercase(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void WineModuleTest::SetUp() {
  std::string error;
  module_ = gmhost::LoadedModule::Load(ModulePath(), error);
  ASSERT_NE(module_, nullptr) << error;
  host_ = std::make_unique<gmhost::Host>(module_->Entry());

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("glyphmill-") + info->test_suite_name() + "-" + info->name();
  // Parameterized tests have '/' in their names, which would otherwise make nested folders.
  std::replace(name.begin(), name.end(), '/', '-');
  auto folder = std::filesystem::temp_directory_path() / name;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder.string();
  folder_ = folder.string();
  std::replace(folder_.begin(), folder_.end(), '/', '\\');
  if (folder_.back() != '\\') folder_ += '\\';
}

void WineModuleTest::TearDown() {
  // The host was built on the module's entry point, so it goes before the module is unloaded.
  host_.reset();
  module_.reset();
  // googletest calls TearDown() even when an assertion ended SetUp() early, and then no folder has
  // been set.
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder_), ignored);
  }
}

void WineModuleTest::PlayBack(const std::string& pathText, int16_t playInfo) {
  gmhost::Descriptor descriptor;
  descriptor.Put(kKeyIn, gmhost::DescriptorValue::Alias(pathText + std::string(2, '\0')));
  host_->SetPlayback(&descriptor, playInfo);
}

std::string WineModuleTest::RecordedPath() const {
  if (!host_->HasRecordedDescriptor()) return "<none>";
  gmhost::Descriptor recorded = host_->RecordedDescriptor();
  const gmhost::DescriptorValue* value = recorded.Find(kKeyIn);
  return value == nullptr ? "<none>" : value->String();
}

}  // namespace winetest
