#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ExportTestSupport.h"

namespace {

using exporttest::DescriptorWithPath;
using exporttest::ReadFileBytes;
using exporttest::RecordedAlias;
using exporttest::RecordedPathBytes;

// Recording an action with the dialog, then playing it back without one.
class ActionCycle : public exporttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    std::filesystem::create_directory(scratch.Path() / "out");
  }
  std::string OutFolder() const { return scratch.Folder() + "out/"; }
  // The document `name` in the scratch folder: one row of two samples.
  void Document(const std::string& name) { SetImage(plugInModeGrayScale, 1, 2, 1, {255, 0}, name); }
  // What the last finish recorded, to be played back.
  gmhost::Descriptor Recording() {
    EXPECT_TRUE(host->HasRecordedDescriptor());
    return host->RecordedDescriptor();
  }
};

TEST_F(ActionCycle, KeptNameRecordsTheFolderAndReplayUsesEachDocumentsName) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  Document("photo.psd");
  ui->answers.push_back({false, OutFolder() + "photo"});  // another folder, the proposed name
  ASSERT_EQ(host->RunExport(), noErr);
  ASSERT_EQ(ReadFileBytes(OutFolder() + "photo.txt"), " @\n");
  const gmhost::Descriptor recording = Recording();
  EXPECT_EQ(RecordedAlias(recording), RecordedPathBytes(OutFolder()));

  Document("other.psd");
  host->SetPlayback(&recording, plugInDialogDontDisplay);
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(ui->saveDialogs.size(), 1u);
  EXPECT_EQ(ReadFileBytes(OutFolder() + "other.txt"), " @\n");
  // The choice of the last dialog still holds: the folder is recorded again.
  EXPECT_EQ(RecordedAlias(Recording()), RecordedPathBytes(OutFolder()));
}

TEST_F(ActionCycle, TypedNameRecordsTheFullPathAndReplayWritesThatFile) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  Document("photo.psd");
  ui->answers.push_back({false, OutFolder() + "art"});
  ASSERT_EQ(host->RunExport(), noErr);
  const gmhost::Descriptor recording = Recording();
  EXPECT_EQ(RecordedAlias(recording), RecordedPathBytes(OutFolder() + "art.txt"));

  Document("other.psd");
  host->SetPlayback(&recording, plugInDialogDontDisplay);
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(ui->saveDialogs.size(), 1u);
  EXPECT_EQ(ReadFileBytes(OutFolder() + "art.txt"), " @\n");
  EXPECT_FALSE(std::filesystem::exists(OutFolder() + "other.txt"));
  EXPECT_EQ(RecordedAlias(Recording()), RecordedPathBytes(OutFolder() + "art.txt"));
}

TEST_F(ActionCycle, LastConfirmedDialogDecidesWhatAReplayRecords) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  // After a kept name, a replay of a full path records only its folder.
  Document("photo.psd");
  ui->answers.push_back({});
  ASSERT_EQ(host->RunExport(), noErr);
  const gmhost::Descriptor fullPath = DescriptorWithPath(OutFolder() + "art.txt");
  host->SetPlayback(&fullPath, plugInDialogDontDisplay);
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_TRUE(std::filesystem::exists(OutFolder() + "art.txt"));
  EXPECT_EQ(RecordedAlias(Recording()), RecordedPathBytes(OutFolder()));

  // After a typed name, a replay of a folder records the full path.
  host->SetPlayback(nullptr, plugInDialogDisplay);
  ui->answers.push_back({false, "typed"});
  ASSERT_EQ(host->RunExport(), noErr);
  const gmhost::Descriptor folder = DescriptorWithPath(OutFolder());
  host->SetPlayback(&folder, plugInDialogDontDisplay);
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_TRUE(std::filesystem::exists(OutFolder() + "photo.txt"));
  EXPECT_EQ(RecordedAlias(Recording()), RecordedPathBytes(OutFolder() + "photo.txt"));
}

}  // namespace
