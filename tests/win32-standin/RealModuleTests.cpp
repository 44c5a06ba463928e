// LoadLibraryA on the real Glyphmill.8be: the host side finds the module's
// entry and the resources it carries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/Win32StandIn.h"

namespace {

// Loads the built plug-in module as a host would, then looks up its entry point, its property list
// and its strings through the handle it got. The handle must stay loaded until the last lookup, so
// the free comes at the end.
TEST(RealModule, LoadsWithItsEntryPropertyListAndStrings) {
  HMODULE module = LoadLibraryA(GLYPHMILL_MODULE_FILE);
  ASSERT_NE(module, nullptr) << Win32StandInLastLoadError();
  EXPECT_NE(GetProcAddress(module, "PluginMain"), nullptr);

  HRSRC pipl = FindResourceA(module, MAKEINTRESOURCEA(16000), "PIPL");
  ASSERT_NE(pipl, nullptr);
  EXPECT_EQ(SizeofResource(module, pipl), 310u);
  EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(16000), "AETE"), nullptr);

  char text[255];
  EXPECT_GT(LoadStringA(module, 16000, text, sizeof(text)), 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(std::string(text).rfind("Glyphmill\n", 0), 0u);
  // The buffer still holds the previous string, so the empty result shows that a failed lookup
  // clears it.
  EXPECT_EQ(LoadStringA(module, 16001, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "");
  EXPECT_GT(LoadStringA(module, 16992, text, sizeof(text)), 0);
  EXPECT_NE(std::strstr(text, "Photoshop\xAE ^1"), nullptr);
  EXPECT_NE(FreeLibrary(module), 0);
}

}  // namespace
