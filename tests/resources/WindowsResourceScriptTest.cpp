// The generated resource script, compiled by windres into resource-only DLLs
// (32 and 64 bit), read back through the host's PE reader: the blobs, the
// language and the string table's UTF-16 text.
#include <gtest/gtest.h>

#include "ResourceBytes.h"
#include "gmhost/ModuleResources.h"

namespace {

using namespace resources_test;

constexpr uint32_t kPipl = 0x5049504Cu, kAete = 0x41455445u;

class CompiledResourceScript : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()).empty()) GTEST_SKIP() << "MinGW windres not found";
    dll_ = ReadFileBytes(GetParam());
    ASSERT_FALSE(dll_.empty()) << GetParam();
  }
  Bytes dll_;
};

TEST_P(CompiledResourceScript, CarriesTheBlobsInLanguage1033) {
  std::string error;
  auto resources = gmhost::ReadModuleResources(GetParam(), error);
  ASSERT_TRUE(resources) << error;
  EXPECT_EQ(resources->origin, "PE resource directory");
  for (auto [type, file] : {std::pair{kPipl, "pipl.bin"}, std::pair{kAete, "aete.bin"}}) {
    const gmhost::ResourceEntry* entry = resources->FindNamed(type, 16000);
    ASSERT_NE(entry, nullptr) << file;
    EXPECT_EQ(entry->data, Generated(file)) << file;
    EXPECT_EQ(entry->language, 1033u) << file;
  }
  auto info = gmhost::CheckExportModule(*resources, error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->entryPoint, "PluginMain");
}

TEST_P(CompiledResourceScript, StringTableHoldsTheTextsInUtf16) {
  std::string error;
  auto resources = gmhost::ReadModuleResources(GetParam(), error);
  ASSERT_TRUE(resources) << error;
  EXPECT_EQ(resources->strings.count(16001), 0u) << "the caption stays empty";
  EXPECT_EQ(resources->strings.at(16000),
            "Glyphmill\n\nVersion 0.001 Release 1 (12/2001)\nCopyright (c) 2001 Korvane. All rights reserved.\n"
            "Glyphmill is a trademark of Korvane.\n\nGlyphmill plug-in module");
  EXPECT_EQ(resources->strings.at(16992), "This plug-in requires Adobe Photoshop\xC2\xAE ^1 or later functionality.");
  // Block 1063 holds ids 16992 to 17007; 16992 comes first: its length, then UTF-16.
  const gmhost::ResourceEntry* block = nullptr;
  for (const auto& entry : resources->entries) {
    if (!entry.typeIsName && entry.type == gmhost::kResourceTypeString && entry.id == 1063) block = &entry;
  }
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->language, 1033u);
  ASSERT_GE(block->data.size(), 2u + 2 * 65);
  EXPECT_EQ(block->data[0] | block->data[1] << 8, 65);
  const size_t registered = 2 + 2 * 37;  // after "This plug-in requires Adobe Photoshop"
  EXPECT_EQ(block->data[registered], 0xAE);
  EXPECT_EQ(block->data[registered + 1], 0x00);
}

TEST_P(CompiledResourceScript, EveryTruncationIsAnErrorNotACrash) {
  for (size_t size = 0; size < dll_.size(); ++size) {
    std::string error;
    auto resources = gmhost::ParseModuleFile(dll_.data(), size, error);
    if (resources) {
      // Cut inside the trailing part: what was read must still check out.
      if (!gmhost::CheckExportModule(*resources, error)) {
        EXPECT_FALSE(error.empty()) << size;
      }
    } else {
      EXPECT_FALSE(error.empty()) << size;
    }
  }
}

TEST_P(CompiledResourceScript, ResourceOffsetsOutsideTheFileAreErrors) {
  // Every 32-bit word of the file set to a huge value in turn: no crash, and
  // either an error or resources that were read within bounds.
  for (size_t at = 0; at + 4 <= dll_.size(); at += 2) {
    Bytes broken = dll_;
    broken[at] = broken[at + 1] = broken[at + 2] = 0xFF;
    broken[at + 3] = 0x7F;
    std::string error;
    auto resources = gmhost::ParseModuleFile(broken.data(), broken.size(), error);
    if (!resources) {
      EXPECT_FALSE(error.empty()) << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dll, CompiledResourceScript, testing::Values(GLYPHMILL_TEST_DLL32, GLYPHMILL_TEST_DLL64),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return param.index == 0 ? std::string("Win32") : std::string("Win64");
                         });

}  // namespace
