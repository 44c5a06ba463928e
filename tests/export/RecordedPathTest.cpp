/*
 * Runs whole exports through the module's entry point in a test host and checks how a path
 * recorded in an action is read, used and recorded again. A test makes a fresh host, gives it a
 * descriptor to play back, adjusts the host's descriptor suites and then runs the export. The
 * outcome is read from the files in the scratch folder, the dialogs the script saw, the descriptor
 * handed back and the count of live handles. Cases share the names "replayed.txt" and "photo.txt",
 * so these are removed between runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ExportTestSupport.h"

namespace {

using exporttest::DescriptorWithPath;
using exporttest::ReadFileBytes;
using exporttest::RecordedAlias;
using exporttest::RecordedPathBytes;

class RecordedPath : public exporttest::HostFixture {
 protected:
  // Replaces the fixture's host, so settings made through host->Descriptors() are gone afterwards
  // and must be made again. The image has 3 rows of 2 samples in one plane.
  void NewHost() {
    host = std::make_unique<gmhost::Host>(&PluginMain);
    SetImage(plugInModeGrayScale, 3, 2, 1, {255, 0, 128, 127, 17, 16});
  }
  // A replay of an action that recorded the file "replayed.txt".
  void ReplayRecordedFile(int16_t playInfo) {
    const gmhost::Descriptor descriptor = DescriptorWithPath(OutputPath("replayed.txt"));
    host->SetPlayback(&descriptor, playInfo);
  }
  // One character per sample and a newline per row: 255 gives a space and 0 gives '@', then 128
  // and 127 give 'u' and '5', and 17 and 16 give 'N' and '@'. The last two pairs are neighbouring
  // values with different characters, so an error of one in the conversion shows.
  const std::string expectedText = " @\nu5\nN@\n";
};

// Descriptor support is taken as a whole or not at all. With any one part wrong, the export
// neither reads the recorded path nor records a new one, but shows the dialog and still succeeds.
// Counts above the required number are accepted, as the 0xFFFF case shows.
TEST_F(RecordedPath, UnusableSuitesShowTheDialogAndRecordNothing) {
  using Config = gmhost::DescriptorSuiteConfig;
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
    bool usable;
  };
  std::vector<Case> cases = {
      {"complete suites", [](Config&) {}, true},
      {"counts of 0xFFFF", [](Config& d) { d.readCount = d.writeCount = 0xFFFF; }, true},
      {"no descriptor parameters", [](Config& d) { d.present = false; }, false},
      {"parameters version 1", [](Config& d) { d.parametersVersion = 1; }, false},
      {"parameters version -1", [](Config& d) { d.parametersVersion = -1; }, false},
      {"read suite version 1", [](Config& d) { d.readVersion = 1; }, false},
      {"write suite version -1", [](Config& d) { d.writeVersion = -1; }, false},
      {"read count 17", [](Config& d) { d.readCount = 17; }, false},
      {"write count 15", [](Config& d) { d.writeCount = 15; }, false},
      {"no read suite", [](Config& d) { d.readSuitePresent = false; }, false},
      {"no write suite", [](Config& d) { d.writeSuitePresent = false; }, false},
  };
  // Callbacks are numbered from 1. All 18 for reading and 16 for writing are required, in line
  // with the counts of 17 and 15 that are refused above. The index is captured by value because
  // the function runs after the loop has ended.
  for (int i = 1; i <= 18; ++i)
    cases.push_back({"null read callback " + std::to_string(i), [i](Config& d) { d.nullReadCallback = i; }, false});
  for (int i = 1; i <= 16; ++i)
    cases.push_back({"null write callback " + std::to_string(i), [i](Config& d) { d.nullWriteCallback = i; }, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.usable && !kScriptedUi) continue;  // the real save dialog would open
    NewHost();
    // This play info asks for no dialog, yet the unusable cases expect one: it is disregarded
    // together with the rest of the descriptor support.
    ReplayRecordedFile(plugInDialogDontDisplay);
    c.configure(host->Descriptors());
    ui->Reset();
    // A default answer accepts the proposed name. The usable case leaves it unused, and the next
    // case's Reset clears it away.
    ui->answers.push_back({});
    ASSERT_EQ(host->RunExport(), noErr);
    if (c.usable) {
      EXPECT_TRUE(ui->saveDialogs.empty());
      EXPECT_EQ(ReadFileBytes(OutputPath("replayed.txt")), expectedText);
      ASSERT_TRUE(host->HasRecordedDescriptor());
      // The replayed path is recorded again, so an action recorded during playback names the same
      // file.
      EXPECT_EQ(RecordedAlias(host->RecordedDescriptor()), RecordedPathBytes(OutputPath("replayed.txt")));
    } else {
      EXPECT_EQ(ui->saveDialogs.size(), 1u);
      EXPECT_EQ(ReadFileBytes(OutputPath("photo.txt")), expectedText);
      EXPECT_FALSE(host->HasRecordedDescriptor());
    }
    std::filesystem::remove(OutputPath("replayed.txt"));
    std::filesystem::remove(OutputPath("photo.txt"));
  }
}

// Values without a meaning here, such as 3 and -1, are silent like 0 and 2. The recorded path is
// used in every case; with the dialog it is split into the proposed name and folder, and accepting
// it leads back to the same file.
TEST_F(RecordedPath, OnlyPlayInfoOneShowsTheDialog) {
  for (const int16_t playInfo : {int16_t(0), int16_t(1), int16_t(2), int16_t(3), int16_t(-1)}) {
    SCOPED_TRACE(playInfo);
    if (playInfo == 1 && !kScriptedUi) continue;  // the real save dialog would open
    NewHost();
    ReplayRecordedFile(playInfo);
    ui->Reset();
    ui->answers.push_back({});
    ASSERT_EQ(host->RunExport(), noErr);
    EXPECT_EQ(ui->saveDialogs.size(), playInfo == 1 ? 1u : 0u);
    if (playInfo == 1) {
      EXPECT_EQ(ui->saveDialogs[0].fileBox, "replayed");
      EXPECT_EQ(ui->saveDialogs[0].initialDir, scratch.Folder());
    }
    EXPECT_EQ(ReadFileBytes(OutputPath("replayed.txt")), expectedText);
    std::filesystem::remove(OutputPath("replayed.txt"));
  }
}

// An error from closing the read descriptor does not stop the export at once. All 3 rows are still
// reported, then the code is returned, no file is left and the document stays dirty. The
// missing-parameter code counts as success. The path is recorded either way.
TEST_F(RecordedPath, CloseCodeOtherThanMissingParameterFailsTheExportAfterEveryRow) {
  const struct {
    int16_t closeResult;
    int16_t expected;
  } cases[] = {{0, noErr}, {errMissingParameter, noErr}, {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closeResult);
    NewHost();
    ReplayRecordedFile(plugInDialogDontDisplay);
    host->Descriptors().closeReadResult = c.closeResult;
    // Set beforehand, because the flag turning FALSE is the sign of a completed export.
    host->Record().dirty = TRUE;
    int progressReports = 0;
    host->progressHook = [&](int32_t, int32_t) { ++progressReports; };

    EXPECT_EQ(host->RunExport(), c.expected);
    EXPECT_EQ(progressReports, 3);
    const bool failed = c.expected != noErr;
    EXPECT_EQ(std::filesystem::exists(OutputPath("replayed.txt")), !failed);
    EXPECT_EQ(host->Record().dirty, failed ? TRUE : FALSE);
    ASSERT_TRUE(host->HasRecordedDescriptor());
    EXPECT_EQ(RecordedAlias(host->RecordedDescriptor()), RecordedPathBytes(OutputPath("replayed.txt")));
    std::filesystem::remove(OutputPath("replayed.txt"));
  }
}

// A descriptor that yields no path is not an error and does not bring up the dialog: the name then
// comes from the document, "photo.txt". In the second case the path is there but cannot be reached
// without a token.
TEST_F(RecordedPath, DescriptorWithoutPathOrWithoutReadTokenBuildsThePathFromTheDocument) {
  const struct {
    const char* name;
    bool failOpenRead;
    bool pathInDescriptor;
  } cases[] = {{"no 'In  ' key", false, false}, {"no read token", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    if (c.pathInDescriptor) {
      ReplayRecordedFile(plugInDialogDontDisplay);
    } else {
      gmhost::Descriptor other;
      // A well-formed item under another key, which the export has to pass over.
      other.items.push_back({FourCC('l', 'e', 'n', 'g'), {FourCC('l', 'o', 'n', 'g'), {1, 0, 0, 0}}});
      host->SetPlayback(&other, plugInDialogDontDisplay);
    }
    host->Descriptors().failOpenRead = c.failOpenRead;
    host->Descriptors().closeReadResult = errMissingParameter;
    ASSERT_EQ(host->RunExport(), noErr);
    EXPECT_TRUE(ui->saveDialogs.empty());
    EXPECT_EQ(ReadFileBytes(OutputPath("photo.txt")), expectedText);
    EXPECT_FALSE(std::filesystem::exists(OutputPath("replayed.txt")));
    std::filesystem::remove(OutputPath("photo.txt"));
  }
}

TEST_F(RecordedPath, RepeatedPathKeyKeepsTheLastAndLeaksNone) {
  NewHost();
  ReplayRecordedFile(plugInDialogDontDisplay);
  ASSERT_EQ(host->RunExport(), noErr);
  // The baseline for the run below: with three items and two paths, the count must come out the
  // same, which it would not if the handle of the first path were left behind.
  const size_t liveAfterOneKey = host->LiveHandles();

  NewHost();
  gmhost::Descriptor repeated = DescriptorWithPath(OutputPath("first.txt"));
  repeated.items.push_back({FourCC('l', 'e', 'n', 'g'), {FourCC('l', 'o', 'n', 'g'), {1, 0, 0, 0}}});
  repeated.items.push_back(DescriptorWithPath(OutputPath("replayed.txt")).items[0]);
  host->SetPlayback(&repeated, plugInDialogDontDisplay);
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_FALSE(std::filesystem::exists(OutputPath("first.txt")));
  EXPECT_EQ(ReadFileBytes(OutputPath("replayed.txt")), expectedText);
  EXPECT_EQ(host->LiveHandles(), liveAfterOneKey);
}

// A host may mark in the module's key array the keys it has read. Every
// replay must still ask for the path, in this host or the next.
TEST_F(RecordedPath, AHostThatMarksTheKeysItReadDoesNotSpoilTheNextReplay) {
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("replay " + std::to_string(run));
    // Run 2 stays in the host of run 1 and run 3 gets a new one, so marks left in the keys would
    // show in both situations.
    if (run != 2) NewHost();
    host->Descriptors().markFoundKeys = true;
    // Removed first, so that the file of the previous run cannot pass for this one's.
    std::filesystem::remove(OutputPath("replayed.txt"));
    ReplayRecordedFile(plugInDialogDontDisplay);
    ASSERT_EQ(host->RunExport(), noErr) << host->LastError();
    EXPECT_EQ(ReadFileBytes(OutputPath("replayed.txt")), expectedText);
  }
}

TEST_F(RecordedPath, FinishHandsOverANewDescriptorWithOrWithoutThePath) {
  NewHost();
  // Set to a nonzero value so that the 0 checked after finish is known to have been written by the
  // call.
  host->SetRecordInfo(1);
  ASSERT_EQ(host->Call(exportSelectorFinish), noErr);  // finish as the very first call
  ASSERT_TRUE(host->HasRecordedDescriptor());
  EXPECT_TRUE(host->RecordedDescriptor().items.empty());
  EXPECT_EQ(host->RecordInfo(), 0);

  ReplayWithoutDialog();
  host->SetRecordInfo(1);
  ASSERT_EQ(host->RunExport(), noErr);
  const gmhost::Descriptor recorded = host->RecordedDescriptor();
  ASSERT_EQ(recorded.items.size(), 1u);
  EXPECT_EQ(recorded.items[0].first, FourCC('I', 'n', ' ', ' '));
  EXPECT_EQ(recorded.items[0].second.type, FourCC('a', 'l', 'i', 's'));
  EXPECT_EQ(recorded.items[0].second.bytes, RecordedPathBytes(OutputPath()));
  EXPECT_EQ(host->RecordInfo(), 0);

  // The path went with the first finish; a second one has none to give.
  ASSERT_EQ(host->Call(exportSelectorFinish), noErr);
  EXPECT_TRUE(host->RecordedDescriptor().items.empty());
}

// Follows the module's own handles through three exports: 1 after a normal run, 2 when the path
// could not be handed over, 1 again once the next start has freed it. The failed write token does
// not fail the export itself.
TEST_F(RecordedPath, PathKeptAtFinishWithoutWriteTokenIsReleasedByTheNextStart) {
  NewHost();
  // Leaves out the handles that belong to descriptors, so the difference counts what the module
  // still holds. It is a lambda because the numbers must be read anew after each run.
  const auto moduleHandles = [&] { return host->LiveHandles() - host->LiveDescriptorHandles(); };
  ReplayWithoutDialog();
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(moduleHandles(), 1u);  // the export state

  host->Descriptors().failOpenWrite = true;
  ReplayWithoutDialog();
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_FALSE(host->HasRecordedDescriptor());
  EXPECT_EQ(moduleHandles(), 2u);  // the path handle waits for the next start

  host->Descriptors().failOpenWrite = false;
  ReplayWithoutDialog();
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(moduleHandles(), 1u);
  EXPECT_EQ(host->LiveDescriptorTokens(), 0u);
}

}  // namespace
