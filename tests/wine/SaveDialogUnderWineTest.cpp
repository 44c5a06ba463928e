// The module's real save dialog (comdlg32, old style) on a virtual display,
// answered by a watcher thread.
#include <gtest/gtest.h>

#include "tests/wine/WindowDriver.h"
#include "tests/wine/WineFixture.h"

namespace winetest {
namespace {

// Sets up exports that have to ask: there is no descriptor to play back, and the play info calls
// for the dialog.
class SaveDialogTest : public WineModuleTest {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp, so there is no module, host or folder. The base
    // TearDown copes with that, and googletest does not run the test body.
    if (!HasDisplay()) GTEST_SKIP() << "no DISPLAY: the save dialog needs one (scripts/test.sh starts Xvfb)";
    WineModuleTest::SetUp();
    image_ = GradientImage(4, 5, 1);
    host_->SetDocument(plugInModeGrayScale, image_, folder_ + "photo.psd");
    host_->SetPlayback(nullptr, plugInDialogDisplay);
  }

  // Runs an export whose dialog gets `answer`; returns the result.
  int16_t ExportAnswering(const DialogAnswer& answer) {
    // RunExport blocks while the dialog is open, so the watcher must start first. Finish waits for
    // its thread, after which seen_ is complete.
    DialogDriver driver(DialogKind::SaveDialog, answer);
    int16_t result = host_->RunExport();
    seen_ = driver.Finish();
    return result;
  }

  std::shared_ptr<gmhost::MemoryImage> image_;
  SeenDialog seen_;
};

TEST_F(SaveDialogTest, AcceptedProposedNameWritesTheFileAndRecordsTheFolder) {
  // An empty answer types nothing and presses OK, which accepts the name the dialog proposes.
  ASSERT_EQ(ExportAnswering({}), noErr) << host_->LastError();

  ASSERT_TRUE(seen_.found);
  EXPECT_EQ(seen_.title, "Glyphmill");
  EXPECT_EQ(seen_.fileBox, "photo");
  EXPECT_EQ(seen_.filter, "Glyphmill (*.txt)");
  std::string written;
  ASSERT_TRUE(ReadFile(folder_ + "photo.txt", written));
  EXPECT_EQ(written, ExpectedText(*image_));
  // The proposed name was kept: only the folder is recorded.
  EXPECT_EQ(Lowercase(RecordedPath()), Lowercase(folder_ + std::string(2, '\0')));
}

TEST_F(SaveDialogTest, TypedNameGetsTheDefaultExtensionAndIsRecordedWhole) {
  DialogAnswer answer;
  answer.typed = "art";
  ASSERT_EQ(ExportAnswering(answer), noErr) << host_->LastError();

  ASSERT_TRUE(seen_.found);
  std::string written;
  ASSERT_TRUE(ReadFile(folder_ + "art.txt", written));
  EXPECT_EQ(written, ExpectedText(*image_));
  // The typed name replaces the proposed one, so no file may appear under the old name.
  EXPECT_FALSE(FileExists(folder_ + "photo.txt"));
  EXPECT_EQ(Lowercase(RecordedPath()), Lowercase(folder_ + "art.txt" + std::string(2, '\0')));
}

TEST_F(SaveDialogTest, CancelledDialogEndsTheExportWithoutAFile) {
  DialogAnswer answer;
  answer.cancel = true;
  EXPECT_EQ(ExportAnswering(answer), userCanceledErr);

  ASSERT_TRUE(seen_.found);
  EXPECT_FALSE(FileExists(folder_ + "photo.txt"));
  // RecordedPath gives this text when there is no recorded descriptor or it holds no path.
  EXPECT_EQ(RecordedPath(), "<none>");
}

}  // namespace
}  // namespace winetest
