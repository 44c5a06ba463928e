// The scripted UI: what the module showed, and the dialog's answers.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeModule.h"

#if !defined(_WIN32)
#include "win32/Win32StandIn.h"

// Tests how a scripted answer is turned into the result of a save dialog, and how the script
// records what it was shown. DialogRecord builds the request; the first tests pass it straight to
// ApplySaveDialogAnswer, which fills in path, title and offsets or returns 0. The later ones go
// through the provider in this global slot, which Install fills and Uninstall empties, so the slot
// may be used only between the two. There each call takes the next queued answer and adds an entry
// to saveDialogs or messageBoxes.
extern "C" Win32UiProvider* GlyphmillUiProviderSlot;
#endif

namespace {

using gmhost::ApplySaveDialogAnswer;
using gmhost::SaveDialogAnswer;

constexpr char kFilter[] = "Glyphmill (*.txt)\0*.txt\0";  // the literal adds the second NUL

// The record as the module fills it: the file box holds the base name.
struct DialogRecord {
  // The record points into its own file and title arrays, so it must not be copied: the copy would
  // still refer to the original's buffers. The default limits of 255 leave the last byte of each
  // 256-byte array unused.
  explicit DialogRecord(const char* box, const char* folder = "C:\\pics\\", DWORD maxFile = 255, DWORD maxTitle = 255) {
    std::strcpy(file, box);
    ofn.lStructSize = kOpenFileNameOriginalSize;
    ofn.lpstrFilter = kFilter;
    ofn.lpstrFile = file;
    ofn.nMaxFile = maxFile;
    ofn.lpstrFileTitle = title;
    ofn.nMaxFileTitle = maxTitle;
    ofn.lpstrInitialDir = folder;
    ofn.lpstrTitle = "Glyphmill";
    ofn.Flags = 0x200806;
    ofn.lpstrDefExt = "txt";
  }
  char file[256] = {};
  char title[256] = {};
  OPENFILENAMEA ofn{};
};

TEST(SaveDialogAnswer, FillsPathAndTitleAsTheDialogDoes) {
  struct Case {
    const char* box;
    const char* folder;
    SaveDialogAnswer answer;
    const char* path;
    const char* title;
    // Both count characters from the start of the path, the extension from just after its dot.
    // "C:\pics\" has 8 characters and "photo." 6 more, which gives 8 and 14. With nothing after
    // the dot the extension offset is 0.
    WORD offset, extension;
  };
  // The cases cover a folder with and without its closing separator, a typed extension that
  // replaces the default one, full paths that override the folder, a relative path joined to it,
  // and a closing dot that keeps the default extension from being added.
  const Case cases[] = {
      {"photo", "C:\\pics\\", SaveDialogAnswer::Keep(), "C:\\pics\\photo.txt", "photo.txt", 8, 14},
      {"photo", "C:\\pics", SaveDialogAnswer::Keep(), "C:\\pics\\photo.txt", "photo.txt", 8, 14},
      {"photo", "C:\\pics\\", SaveDialogAnswer::Type("art"), "C:\\pics\\art.txt", "art.txt", 8, 12},
      {"photo", "C:\\pics\\", SaveDialogAnswer::Type("art.csv"), "C:\\pics\\art.csv", "art.csv", 8, 12},
      {"photo", "C:\\pics\\", SaveDialogAnswer::Type("D:\\out\\art"), "D:\\out\\art.txt", "art.txt", 7, 11},
      {"photo", "/tmp/in/", SaveDialogAnswer::Type("/tmp/out/art"), "/tmp/out/art.txt", "art.txt", 9, 13},
      {"photo", "/tmp/in", SaveDialogAnswer::Type("sub/art"), "/tmp/in/sub/art.txt", "art.txt", 12, 16},
      {"photo", "C:\\pics\\", SaveDialogAnswer::Type("art."), "C:\\pics\\art.", "art.", 8, 0},
  };
  for (const Case& c : cases) {
    // A new record for each case, because an answer overwrites the box it starts from.
    DialogRecord d(c.box, c.folder);
    ASSERT_NE(ApplySaveDialogAnswer(&d.ofn, c.answer), 0) << c.answer.typed;
    EXPECT_STREQ(d.file, c.path);
    EXPECT_STREQ(d.title, c.title);
    EXPECT_EQ(d.ofn.nFileOffset, c.offset) << c.path;
    EXPECT_EQ(d.ofn.nFileExtension, c.extension) << c.path;
  }
}

TEST(SaveDialogAnswer, RefusesWhatItCannotConfirm) {
  {
    DialogRecord d("photo");
    EXPECT_EQ(ApplySaveDialogAnswer(&d.ofn, SaveDialogAnswer::Cancel()), 0);
    EXPECT_STREQ(d.file, "photo");
  }
  {
    DialogRecord d("");  // an empty box cannot be confirmed
    EXPECT_EQ(ApplySaveDialogAnswer(&d.ofn, SaveDialogAnswer::Keep()), 0);
  }
  {
    // C:\pics\photo.txt needs 18 bytes with its NUL.
    DialogRecord fits("photo", "C:\\pics\\", 18);
    // 8 for the folder, 9 for "photo.txt" and 1 for the NUL make exactly 18, so the limit includes
    // the NUL.
    EXPECT_NE(ApplySaveDialogAnswer(&fits.ofn, SaveDialogAnswer::Keep()), 0);
    DialogRecord tooSmall("photo", "C:\\pics\\", 17);
    EXPECT_EQ(ApplySaveDialogAnswer(&tooSmall.ofn, SaveDialogAnswer::Keep()), 0);
    WORD needed = 0;
    // On a buffer that is too small, the first two bytes of the box return the size needed instead
    // of a path. They are copied out because a char array need not be aligned for a WORD.
    std::memcpy(&needed, tooSmall.file, 2);
    EXPECT_EQ(needed, 18);
    EXPECT_EQ(tooSmall.file[17], 0);  // nothing written past the first two bytes
  }
  {
    // "photo.txt" needs 10 bytes with its NUL, one more than the title buffer has. The path would
    // fit, yet the box must stay as it was: a refusal for the title leaves no half-made answer.
    DialogRecord titleTooSmall("photo", "C:\\pics\\", 255, 9);
    EXPECT_EQ(ApplySaveDialogAnswer(&titleTooSmall.ofn, SaveDialogAnswer::Keep()), 0);
    EXPECT_STREQ(titleTooSmall.file, "photo");
  }
  EXPECT_EQ(ApplySaveDialogAnswer(nullptr, SaveDialogAnswer::Keep()), 0);
}

// The UI provider slot belongs to the Win32 stand-in: Windows builds have no
// provider to test, their dialogs are the real ones.
#if !defined(_WIN32)

class UiScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ui = &gmhost::UiScript::Install(); }
  void TearDown() override { gmhost::UiScript::Uninstall(); }
  gmhost::UiScript* ui = nullptr;
};

TEST_F(UiScriptTest, RecordsSaveDialogsAndAnswersInOrder) {
  ASSERT_NE(GlyphmillUiProviderSlot, nullptr);
  Win32UiProvider* provider = GlyphmillUiProviderSlot;
  EXPECT_EQ(provider->version, kWin32UiProviderVersion);
  // Answers are used from the front, one for each dialog.
  ui->answers = {SaveDialogAnswer::Type("art"), SaveDialogAnswer::Cancel()};

  DialogRecord first("photo");
  first.ofn.hwndOwner = reinterpret_cast<HWND>(0x10010);
  EXPECT_EQ(provider->getSaveFileName(provider->context, &first.ofn), 1);
  EXPECT_STREQ(first.file, "C:\\pics\\art.txt");
  DialogRecord second("photo");
  EXPECT_EQ(provider->getSaveFileName(provider->context, &second.ofn), 0);
  DialogRecord third("photo");  // no answers left: cancelled
  EXPECT_EQ(provider->getSaveFileName(provider->context, &third.ofn), 0);

  ASSERT_EQ(ui->saveDialogs.size(), 3u);
  const gmhost::SaveDialogCall& call = ui->saveDialogs[0];
  EXPECT_EQ(call.structSize, kOpenFileNameOriginalSize);
  EXPECT_EQ(call.owner, 0x10010);
  // The length is given because the text contains NULs: 17 + 1 for the label, 5 + 1 for the
  // pattern and 1 for the closing NUL make 25.
  EXPECT_EQ(call.filter, std::string("Glyphmill (*.txt)\0*.txt\0\0", 25));
  EXPECT_EQ(call.fileBox, "photo");  // the box on entry, before the answer
  EXPECT_TRUE(call.fileBoxTerminated);
  EXPECT_EQ(call.nMaxFile, 255u);
  EXPECT_TRUE(call.fileTitleBuffer);
  EXPECT_EQ(call.nMaxFileTitle, 255u);
  EXPECT_EQ(call.initialDir, "C:\\pics\\");
  EXPECT_EQ(call.title, "Glyphmill");
  EXPECT_EQ(call.flags, 0x200806u);
  EXPECT_EQ(call.defExt, "txt");
  EXPECT_TRUE(call.customFilterNull);
  EXPECT_TRUE(call.hookNull);
  EXPECT_TRUE(call.templateNull);
}

TEST_F(UiScriptTest, RecordsMessageBoxesAndUsesTheHook) {
  Win32UiProvider* provider = GlyphmillUiProviderSlot;
  // Without a hook the box is answered with OK. Owner and caption may be null.
  EXPECT_EQ(provider->messageBox(provider->context, nullptr, "text", nullptr, 0x30), IDOK);
  // The hook decides the return value only; the call is recorded all the same, as the count of 2
  // below shows.
  ui->messageBoxHook = [](const gmhost::MessageBoxCall&) { return IDCANCEL; };
  EXPECT_EQ(provider->messageBox(provider->context, reinterpret_cast<HWND>(5), "a", "b", 0x40), IDCANCEL);
  ASSERT_EQ(ui->messageBoxes.size(), 2u);
  EXPECT_EQ(ui->messageBoxes[0].text, "text");
  // A flag of its own tells a null caption from an empty one, which the recorded string alone
  // could not.
  EXPECT_TRUE(ui->messageBoxes[0].captionNull);
  EXPECT_EQ(ui->messageBoxes[0].style, 0x30u);
  EXPECT_EQ(ui->messageBoxes[1].owner, 5);
  EXPECT_EQ(ui->messageBoxes[1].caption, "b");
  EXPECT_FALSE(ui->messageBoxes[1].captionNull);
}

TEST_F(UiScriptTest, UninstallEmptiesTheSlot) {
  // SetUp has filled the slot already, so this starts from an installed script. Installing once
  // more shows that the slot can be filled again, and TearDown then empties it.
  gmhost::UiScript::Uninstall();
  EXPECT_EQ(GlyphmillUiProviderSlot, nullptr);
  gmhost::UiScript::Install();
  EXPECT_NE(GlyphmillUiProviderSlot, nullptr);
}

#endif  // !_WIN32

}  // namespace
