// MessageBoxA and GetSaveFileNameA with and without a host UI provider, and
// the Windows-1252 conversion the fallback uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/Win32StandIn.h"

// The slot a host exports; this test program plays the host.
extern "C" {
// C linkage keeps the name unmangled and default visibility keeps it exported, so the slot can be
// found by its plain name.
__attribute__((visibility("default"))) Win32UiProvider* GlyphmillUiProviderSlot = nullptr;
}

namespace {

struct Recorded {
  int boxes = 0;
  std::string text, caption;
  // Kept apart from `caption`, which is empty for a null caption and for an empty one alike.
  bool captionNull = false;
  UINT type = 0;
  HWND owner = nullptr;
  int dialogs = 0;
};

// Answers IDCANCEL, which the fallback does not give for an MB_OK box, so the return value tells
// which of the two ran.
int RecordBox(void* context, HWND owner, const char* text, const char* caption, UINT type) {
  auto* recorded = static_cast<Recorded*>(context);
  ++recorded->boxes;
  recorded->owner = owner;
  recorded->text = text;
  recorded->captionNull = caption == nullptr;
  recorded->caption = caption != nullptr ? caption : "";
  recorded->type = type;
  return IDCANCEL;
}

// strncpy fills the rest of `nMaxFile` with NULs. The 12 characters of the path fit in the 255 the
// tests offer, so the result is terminated.
BOOL ChooseArt(void* context, OPENFILENAMEA* ofn) {
  ++static_cast<Recorded*>(context)->dialogs;
  std::strncpy(ofn->lpstrFile, "/out/art.txt", ofn->nMaxFile);
  return 1;
}

class UiProvider : public ::testing::Test {
 protected:
  // Only builds the provider, with `recorded_` as its context. Each test puts it, or another one,
  // into the slot itself.
  void SetUp() override { provider_ = {kWin32UiProviderVersion, &recorded_, RecordBox, ChooseArt}; }
  // The slot is global and outlives the fixture. Left set, it would point at a destroyed
  // `provider_` in the next test.
  void TearDown() override { GlyphmillUiProviderSlot = nullptr; }
  Recorded recorded_;
  Win32UiProvider provider_{};
};

TEST_F(UiProvider, InstalledProviderGetsTheCallsAndAnswers) {
  GlyphmillUiProviderSlot = &provider_;
  EXPECT_EQ(Win32StandInFindUiProvider(), &provider_);
  // A made-up handle that is only compared, to show that the owner reaches the callback unchanged.
  HWND owner = reinterpret_cast<HWND>(uintptr_t(0x1234));
  EXPECT_EQ(MessageBoxA(owner, "Requires Photoshop\xAE 3.0", nullptr, MB_OK | MB_ICONWARNING), IDCANCEL);
  EXPECT_EQ(recorded_.boxes, 1);
  EXPECT_EQ(recorded_.text, "Requires Photoshop\xAE 3.0") << "texts arrive unconverted";
  EXPECT_TRUE(recorded_.captionNull);
  EXPECT_EQ(recorded_.type, MB_OK | MB_ICONWARNING);
  EXPECT_EQ(recorded_.owner, owner);

  char file[256] = "photo";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = kOpenFileNameOriginalSize;
  ofn.lpstrFile = file;
  ofn.nMaxFile = 255;
  EXPECT_NE(GetSaveFileNameA(&ofn), 0);
  EXPECT_EQ(recorded_.dialogs, 1);
  EXPECT_STREQ(file, "/out/art.txt");
}

TEST_F(UiProvider, WithoutProviderBoxesGoToStandardErrorAndDialogsFail) {
  for (const int setting : {0, 1, 2}) {
    // No provider; a provider of another version; one without callbacks.
    Win32UiProvider otherVersion = provider_;
    otherVersion.version = kWin32UiProviderVersion + 1;
    Win32UiProvider empty{kWin32UiProviderVersion, nullptr, nullptr, nullptr};
    GlyphmillUiProviderSlot = setting == 0 ? nullptr : setting == 1 ? &otherVersion : &empty;
    // For the provider without callbacks the lookup's result is not pinned down, only that the
    // calls below still fall back.
    if (setting != 2) {
      EXPECT_EQ(Win32StandInFindUiProvider(), nullptr);
    }

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "This plug-in requires Adobe Photoshop\xAE 3.0 or later functionality.", nullptr,
                          MB_OK | MB_ICONWARNING),
              IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "Glyphmill\n\nVersion", "About", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "text only", "", MB_OK), IDOK);
    // A caption is written on a line of its own before the text; a null or empty one adds no line.
    // The byte AE comes out as the UTF-8 pair C2 AE, unlike the unconverted text a provider
    // receives.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "This plug-in requires Adobe Photoshop\xC2\xAE 3.0 or later functionality.\n"
              "About\nGlyphmill\n\nVersion\n"
              "text only\n")
        << "setting " << setting;

    char file[256] = "photo";
    OPENFILENAMEA ofn{};
    ofn.lpstrFile = file;
    ofn.nMaxFile = 255;
    EXPECT_EQ(GetSaveFileNameA(&ofn), 0);
    EXPECT_STREQ(file, "photo");
    // The provider of another version still carries the recording callbacks, so a count of 0 shows
    // that it was passed over.
    EXPECT_EQ(recorded_.boxes + recorded_.dialogs, 0);
  }
  EXPECT_EQ(GetSaveFileNameA(nullptr), 0);
}

TEST(AnsiToUtf8, ConvertsWindows1252IncludingThe80To9FRange) {
  struct Case {
    const char* ansi;
    const char* utf8;
  };
  // Byte 80 is U+20AC and takes three bytes, E2 82 AC, while AE is U+00AE and takes two. The five
  // bytes Windows-1252 leaves undefined (81, 8D, 8F, 90, 9D) become the control characters of the
  // same number, so nothing is dropped.
  for (const Case& c : {Case{"plain ASCII", "plain ASCII"}, Case{"\xAE", "\xC2\xAE"}, Case{"\x80", "\xE2\x82\xAC"},
                        Case{"\x85", "\xE2\x80\xA6"}, Case{"\x99", "\xE2\x84\xA2"}, Case{"\x9F", "\xC5\xB8"},
                        Case{"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
                        Case{"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"}, Case{"\xFF", "\xC3\xBF"}, Case{"", ""}}) {
    char out[64];
    Win32StandInAnsiToUtf8(c.ansi, out, sizeof(out));
    EXPECT_STREQ(out, c.utf8) << c.ansi;
  }
}

TEST(AnsiToUtf8, CutsOnlyBetweenCharacters) {
  char out[8];
  std::memset(out, '#', sizeof(out));
  Win32StandInAnsiToUtf8("a\x80", out, 4);  // "a" + 3 bytes does not fit in 3 + NUL
  EXPECT_STREQ(out, "a");
  // The first byte past the stated size of 4 keeps its fill, so nothing was written beyond it.
  EXPECT_EQ(out[4], '#');
  // One byte for "a", three for the euro sign and the NUL fill the 5 exactly.
  Win32StandInAnsiToUtf8("a\x80", out, 5);
  EXPECT_STREQ(out, "a\xE2\x82\xAC");
  // A size of 1 has room for the NUL alone.
  Win32StandInAnsiToUtf8("abc", out, 1);
  EXPECT_STREQ(out, "");
  Win32StandInAnsiToUtf8(nullptr, out, sizeof(out));
  EXPECT_STREQ(out, "");
}

}  // namespace
