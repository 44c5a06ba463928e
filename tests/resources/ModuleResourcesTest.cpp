// The built module, Glyphmill.8be, checked by its resources as a host does.
#include <gtest/gtest.h>

#include "ResourceBytes.h"
#include "gmhost/ModuleResources.h"

namespace {

using namespace resources_test;

// Opens the built module by path and checks it end to end: the export-module check must yield the
// expected name, entry point and terminology, and the modes offered must be exactly 1 to 9. A
// second test then compares the raw resources with the generated files.
TEST(BuiltModule, IsAnExportModuleOfferedForNineModes) {
  std::string error;
  auto info = gmhost::CheckExportModuleFile(GLYPHMILL_MODULE_PATH, error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->propertyList.name, "Glyphmill...");
  EXPECT_EQ(info->entryPoint, "PluginMain");
  EXPECT_EQ(info->propertyList.interfaceVersion, 0x00040000u);
  for (int16_t mode = 0; mode < 16; ++mode) {
    EXPECT_EQ(gmhost::OffersImageMode(info->propertyList, mode), mode >= 1 && mode <= 9) << mode;
  }
  ASSERT_TRUE(info->terminology);
  EXPECT_NE(info->terminology->FindClass(FourCCValue("outA")), nullptr);
}

// Both blobs must match byte for byte. FindNamed gives null for a missing entry, so each ASSERT_NE
// stops the test before data is read.
TEST(BuiltModule, CarriesTheGeneratedResources) {
  std::string error;
  auto resources = gmhost::ReadModuleResources(GLYPHMILL_MODULE_PATH, error);
  ASSERT_TRUE(resources) << error;
  ASSERT_NE(resources->FindNamed(0x5049504Cu, 16000), nullptr);
  EXPECT_EQ(resources->FindNamed(0x5049504Cu, 16000)->data, Generated("pipl.bin"));
  ASSERT_NE(resources->FindNamed(0x41455445u, 16000), nullptr);
  EXPECT_EQ(resources->FindNamed(0x41455445u, 16000)->data, Generated("aete.bin"));
  EXPECT_EQ(resources->strings.count(16000), 1u);
  EXPECT_EQ(resources->strings.count(16001), 0u);
  EXPECT_EQ(resources->strings.count(16992), 1u);
}

}  // namespace
