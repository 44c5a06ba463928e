// The real Glyphmill.8be under Wine, with the real OpenFile, _lwrite,
// GlobalAlloc, GlobalHandle, LoadStringA and MessageBoxA.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/wine/WindowDriver.h"
#include "tests/wine/WineFixture.h"

namespace winetest {
namespace {

// LoadStringA returns the number of characters copied, 0 when the string is not there, so a
// missing string and an empty one both come back as "".
std::string LoadModuleString(HMODULE module, UINT id) {
  char text[256] = {};
  int length = LoadStringA(module, id, text, int(sizeof(text)));
  return std::string(text, length > 0 ? size_t(length) : 0);
}

// The watcher reads a message box off its window, which Wine makes only on a display.
constexpr char kNeedsDisplay[] = "no DISPLAY: the message box is read off its window (scripts/test.sh starts Xvfb)";

// The box is modal and About() returns only once it is closed. The driver must therefore be
// watching before the call, and Finish() collects what it saw afterwards.
TEST_F(WineModuleTest, AboutBoxShowsTheAboutTextUnderAnEmptyCaption) {
  if (!HasDisplay()) GTEST_SKIP() << kNeedsDisplay;
  DialogDriver driver(DialogKind::MessageBox, {});
  host_->About();
  SeenDialog box = driver.Finish();

  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.title, "");
  std::string about = LoadModuleString(module_->NativeHandle(), 16000);
  EXPECT_EQ(box.text, about);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test that
  // leaves the rest of the text open.
  EXPECT_EQ(about.rfind("Glyphmill\n\nVersion 0.001 Release 1 (12/2001)\n", 0), 0u) << about;
  EXPECT_EQ(std::count(about.begin(), about.end(), '\n'), 6);
  EXPECT_EQ(about.find('\r'), std::string::npos);
  EXPECT_EQ(about.substr(about.rfind('\n') + 1), "Glyphmill plug-in module");
  EXPECT_EQ(LoadModuleString(module_->NativeHandle(), 16001), "");
  // Showing the about box leaves the host's data word at 0, whereas an export leaves it set.
  EXPECT_EQ(host_->DataWord(), 0);
}

TEST_F(WineModuleTest, HostWithoutAdvanceStateGetsTheWarningAndNoFile) {
  if (!HasDisplay()) GTEST_SKIP() << kNeedsDisplay;
  host_->Bands().advanceStatePresent = false;
  host_->SetDocument(plugInModeGrayScale, GradientImage(2, 3, 1), "photo.psd");
  // With dialogs turned off by the playback, the warning is the one window the driver should meet.
  PlayBack(folder_, plugInDialogDontDisplay);

  DialogDriver driver(DialogKind::MessageBox, {});
  int16_t result = host_->RunExport();
  SeenDialog box = driver.Finish();

  // The module has already told the user why it stopped, so the host gets the cancel code although
  // nobody pressed Cancel.
  EXPECT_EQ(result, userCanceledErr);
  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.text, "This plug-in requires Adobe Photoshop\xAE 3.0 or later functionality.");
  // No caption given: the system's default title.
  EXPECT_EQ(box.title, "Error");
  EXPECT_FALSE(FileExists(folder_ + "photo.txt"));
}

// Without the host's handle suite the module keeps its state in global
// memory (GlobalAlloc, GlobalLock, GlobalHandle); a second export finds it
// there again.
class ExportWithoutDialogTest : public WineModuleTest, public ::testing::WithParamInterface<bool> {};

// The parameter says whether the host offers its handle suite. Both ways of keeping the state must
// give the same file.
TEST_P(ExportWithoutDialogTest, WritesEveryRowNextToTheDocument) {
  host_->Handles().present = GetParam();
  auto image = GradientImage(37, 29, 3);
  host_->SetDocument(plugInModeRGBColor, image, folder_ + "photo.psd");
  // A row is 29 x 3 = 87 bytes, so 400 bytes hold four whole rows out of 37.
  host_->SetMaxData(400);  // several bands
  // No recorded path is played back, so the folder has to come from the document's own full path.
  host_->SetPlayback(nullptr, plugInDialogDontDisplay);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("export " + std::to_string(run));
    std::error_code ignored;
    // Without this the second run could pass on the file the first one left.
    std::filesystem::remove(std::filesystem::path(folder_ + "photo.txt"), ignored);
    ASSERT_EQ(host_->RunExport(), noErr) << host_->LastError();
    std::string written;
    ASSERT_TRUE(ReadFile(folder_ + "photo.txt", written));
    EXPECT_EQ(written, ExpectedText(*image));
    // The data word stays set after the export, which lets the next run find the state again.
    EXPECT_NE(host_->DataWord(), 0);
  }
  EXPECT_GT(host_->BandsServed(), 2);
}

INSTANTIATE_TEST_SUITE_P(HandleSuite, ExportWithoutDialogTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& suite) {
                           return suite.param ? std::string("HostHandles") : std::string("GlobalMemory");
                         });

TEST_F(WineModuleTest, RecordedFolderIsUsedAndTheWrittenPathRecordedForReplay) {
  auto image = GradientImage(5, 7, 1);
  // The document's folder differs from the played-back one. The file must appear in `folder_`,
  // with only its base name taken from the document.
  host_->SetDocument(plugInModeGrayScale, image, "C:\\elsewhere\\photo.psd");
  PlayBack(folder_, plugInDialogDontDisplay);

  ASSERT_EQ(host_->RunExport(), noErr) << host_->LastError();
  std::string written;
  ASSERT_TRUE(ReadFile(folder_ + "photo.txt", written));
  EXPECT_EQ(written, ExpectedText(*image));
  // A new state has not kept a proposed name: the whole path is recorded.
  EXPECT_EQ(Lowercase(RecordedPath()), Lowercase(folder_ + "photo.txt" + std::string(2, '\0')));

  // Replaying what was recorded writes the same file again.
  ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(folder_ + "photo.txt")));
  host_->SetPlayInfo(plugInDialogDontDisplay);
  ASSERT_EQ(host_->RunExport(), noErr) << host_->LastError();
  ASSERT_TRUE(ReadFile(folder_ + "photo.txt", written));
  EXPECT_EQ(written, ExpectedText(*image));
}

TEST_F(WineModuleTest, ExportReplacesALongerOldFileEndToEnd) {
  {
    // The inner block closes the stream, so the old bytes are on disk and the file is no longer
    // open when the module writes it.
    std::ofstream old(folder_ + "photo.txt", std::ios::binary);
    old << std::string(10000, 'x');
  }
  // The new text is 3 rows of 4 characters and a newline, 15 bytes against the old 10000. Any old
  // tail left behind would make the comparison fail.
  auto image = GradientImage(3, 4, 1);
  host_->SetDocument(plugInModeGrayScale, image, "photo.psd");
  PlayBack(folder_, plugInDialogDontDisplay);

  ASSERT_EQ(host_->RunExport(), noErr) << host_->LastError();
  std::string written;
  ASSERT_TRUE(ReadFile(folder_ + "photo.txt", written));
  EXPECT_EQ(written, ExpectedText(*image));
}

TEST_F(WineModuleTest, MissingFolderFailsWithOpenErrorAndLeavesNoFile) {
  host_->SetDocument(plugInModeGrayScale, GradientImage(2, 2, 1), "photo.psd");
  // The fixture creates only `folder_`, so this subfolder does not exist. The module must report
  // the failed open and not create the folder.
  PlayBack(folder_ + "missing\\", plugInDialogDontDisplay);

  EXPECT_EQ(host_->RunExport(), openErr);
  EXPECT_FALSE(FileExists(folder_ + "missing"));
}

TEST_F(WineModuleTest, StoppedExportRemovesThePartFile) {
  host_->SetDocument(plugInModeGrayScale, GradientImage(50, 10, 1), "photo.psd");
  // 20 bytes hold two of the 50 rows, so the image cannot go over in one band and the stop comes
  // while the export is still under way.
  host_->SetMaxData(20);
  host_->AbortAt(3);
  PlayBack(folder_, plugInDialogDontDisplay);

  EXPECT_EQ(host_->RunExport(), userCanceledErr);
  EXPECT_FALSE(FileExists(folder_ + "photo.txt"));
}

}  // namespace
}  // namespace winetest
