/*
 * Checks how the export picks the path of its text file: first ChooseOutputPath as a whole, then
 * HandleToPString, which copies a handle's bytes into a length-prefixed string. The fixture builds
 * record and state by hand, a test adds a document name and perhaps a recorded path, and the call
 * answers through its return value, the shared result code and the record's filename field. Where
 * the dialog is on, its answer is queued in the UI script before the call, and the script
 * afterwards holds what the dialog was given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "ExportTestSupport.h"
#include "host/HandleService.h"
#include "output/OutputPath.h"
#include "host/ExportState.h"

namespace {

// The explicit size keeps embedded NUL bytes; a std::string made from the bare pointer would end
// at the first one.
std::string Bytes(const char* text, size_t size) { return std::string(text, size); }
// Seven characters of folder plus the two NULs that close a recording make 9; the literal's own
// terminator is not counted.
const std::string kFolderOut = Bytes("D:\\out\\\0\0", 9);

// One call of ChooseOutputPath on a record of our own, with local handles and
// the scripted save dialog.
class ChoosePath : public ::testing::Test {
 protected:
  // The table tests also call this by hand for each case, so it has to put back everything a
  // previous case changed. The block count is taken last but before Recorded allocates, so a
  // recording that is not freed shows up as a difference in ExpectConsumed.
  void SetUp() override {
    Win32StandInFaultHooks() = {};
    ui = &gmhost::UiScript::Install();
    ui->Reset();
    record = ExportRecord{};
    state = ExportState{};
    result = noErr;
    platform.hwnd = 0x1234;
    record.platformData = &platform;
    state.resultPtr = &result;
    state.hostRecord = &record;
    state.askUser = TRUE;
    record.vRefNum = 0x5A5A;  // the field right after filename
    blocksBefore = Win32StandInLiveGlobalBlocks();
  }
  void TearDown() override { ui->Reset(); }

  // Stores the name as a Pascal string: a length byte, then up to 255 characters and no
  // terminator. A name of 255 characters therefore fills the field to its last byte.
  void Document(const std::string& name) {
    ASSERT_LE(name.size(), 255u);
    record.filename[0] = uint8_t(name.size());
    std::memcpy(record.filename + 1, name.data(), name.size());
  }
  // The handle passes to ChooseOutputPath, which must free it and clear the pointer whatever the
  // outcome. A failed ASSERT here leaves this helper but not the test that called it.
  void Recorded(const std::string& bytes) {
    state.recordedPath = HostNewHandle(nullptr, int32_t(bytes.size()));
    ASSERT_NE(state.recordedPath, nullptr);
    std::memcpy(*state.recordedPath, bytes.data(), bytes.size());
  }
  // Reads from byte 0 up to a NUL, although Document put a length byte there: on success the call
  // replaces the Pascal string with a C string in the same field.
  std::string Filename() const { return reinterpret_cast<const char*>(record.filename); }
  // The recorded handle is always consumed and nothing is written past filename.
  void ExpectConsumed() {
    EXPECT_EQ(state.recordedPath, nullptr);
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), blocksBefore);
    EXPECT_EQ(record.vRefNum, 0x5A5A);
  }

  gmhost::UiScript* ui = nullptr;
  PlatformData platform{};
  ExportRecord record{};
  ExportState state{};
  int16_t result = noErr;
  size_t blocksBefore = 0;
};

// A recording takes precedence over the document's name. If it ends in a separator it is a folder
// and gets the document's base name; otherwise it names the file itself. The extension is what
// follows the last dot of the file name, so "photo.tar.psd" gives "photo.tar.txt" while the dot in
// "D:\my.dir\art" cuts nothing off. A recording of NULs still counts as one and leaves an empty
// base name, hence ".txt".
TEST_F(ChoosePath, WithoutDialogBuildsTheTextPathFromDocumentOrRecording) {
  // 252 characters: 3 for the drive, 248 letters and a backslash. Adding "photo" makes 257, which
  // is cut to 254 and leaves "ph"; ".txt" would then make 258, over the limit of 254, so the path
  // is refused.
  const std::string longFolder = "D:\\" + std::string(248, 'f') + "\\";
  // The boundary cases: 250 letters plus ".txt" are 254 and pass, 251 plus ".txt" are 255 and
  // fail. In the recording that is read in part, folder (7), letters (240) and ".csvxyz" (7) fill
  // the 254 bytes exactly, so the deeper folder behind them is lost and ".csvxyz" is taken for the
  // extension.
  const struct {
    const char* name;
    std::string document;
    std::optional<std::string> recorded;
    std::optional<std::string> path;  // nullopt: refused
  } cases[] = {
      {"plain document", "photo.psd", std::nullopt, "photo.txt"},
      {"document with folder", "C:\\pics\\photo.psd", std::nullopt, "C:\\pics\\photo.txt"},
      {"recorded folder", "photo.psd", kFolderOut, "D:\\out\\photo.txt"},
      {"recorded folder ignores the document's folder", "C:\\pics\\photo.psd", kFolderOut, "D:\\out\\photo.txt"},
      {"recorded folder with slashes", "photo.psd", Bytes("D:/out/\0\0", 9), "D:/out/photo.txt"},
      {"recorded file", "photo.psd", Bytes("D:\\out\\art.txt\0\0", 16), "D:\\out\\art.txt"},
      {"recorded file of another extension", "photo.psd", Bytes("D:\\out\\art.csv\0\0", 16), "D:\\out\\art.txt"},
      {"recorded file without extension", "photo.psd", Bytes("D:\\out\\art\0\0", 12), "D:\\out\\art.txt"},
      {"recorded file with two dots", "photo.psd", Bytes("D:\\out\\my.data.txt\0\0", 20), "D:\\out\\my.data.txt"},
      {"dot in the recorded folder", "photo.psd", Bytes("D:\\my.dir\\art\0\0", 15), "D:\\my.dir\\art.txt"},
      {"recording of NUL bytes only", "photo.psd", Bytes("\0\0", 2), ".txt"},
      {"document without extension", "photo", std::nullopt, "photo.txt"},
      {"document with trailing dot", "photo.", std::nullopt, "photo.txt"},
      {"document with two extensions", "photo.tar.psd", std::nullopt, "photo.tar.txt"},
      {"recording read to 254 bytes only", "photo.psd",
       "D:\\out\\" + std::string(240, 'a') + ".csvxyz\\deeper\\name.csv", "D:\\out\\" + std::string(240, 'a') + ".txt"},
      {"path of exactly 254 characters", std::string(250, 'p') + ".psd", std::nullopt, std::string(250, 'p') + ".txt"},
      {"path of 255 characters is refused", std::string(251, 'p') + ".ps", std::nullopt, std::nullopt},
      {"completed folder cut at 254, then refused", "photo.psd", longFolder + Bytes("\0\0", 2), std::nullopt},
      {"document name of 255 characters", std::string(255, 'n'), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Document(c.document);
    if (c.recorded) Recorded(*c.recorded);
    state.askUser = FALSE;
    // Set to TRUE beforehand so that a write to this flag on the path without a dialog would be
    // noticed.
    state.keptDefaultName = TRUE;

    const bool chosen = ChooseOutputPath(&state);
    ExpectConsumed();
    EXPECT_TRUE(ui->saveDialogs.empty());
    EXPECT_EQ(state.keptDefaultName, TRUE);
    if (c.path) {
      EXPECT_TRUE(chosen);
      EXPECT_EQ(result, noErr);
      EXPECT_EQ(Filename(), *c.path);
    } else {
      EXPECT_FALSE(chosen);
      EXPECT_EQ(result, openErr);
    }
  }
}

// The same path rules feed the dialog, but split in two: the base name without extension goes into
// the box and the folder into the initial directory. Whether the name was kept is an exact
// comparison, so "Photo" typed over "photo" counts as a new name.
TEST_F(ChoosePath, DialogProposesTheBaseNameInTheWorkingFolder) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  const std::string longFolder = "D:\\" + std::string(248, 'f') + "\\";
  const struct {
    const char* name;
    std::string document;
    std::optional<std::string> recorded;
    bool cancel;
    std::string typed;  // empty: keeps what the box shows
    std::string fileBox, initialDir;
    bool kept;
    std::string path;
  } cases[] = {
      {"kept name", "photo.psd", std::nullopt, false, "", "photo", "", true, "photo.txt"},
      {"kept name in the document's folder", "C:\\pics\\photo.psd", std::nullopt, false, "", "photo", "C:\\pics\\",
       true, "C:\\pics\\photo.txt"},
      {"typed another name", "photo.psd", std::nullopt, false, "art", "photo", "", false, "art.txt"},
      {"typed the name in other case", "photo.psd", std::nullopt, false, "Photo", "photo", "", false, "Photo.txt"},
      {"recorded folder", "photo.psd", kFolderOut, false, "", "photo", "D:\\out\\", true, "D:\\out\\photo.txt"},
      {"recorded file", "photo.psd", Bytes("D:\\out\\art.txt\0\0", 16), false, "", "art", "D:\\out\\", true,
       "D:\\out\\art.txt"},
      {"recording of NUL bytes only", "photo.psd", Bytes("\0\0", 2), false, "x", "", "", false, "x.txt"},
      // The chosen path would not fit the dialog's buffer; only what it was given is checked.
      {"completed folder cut at 254 before the split", "photo.psd", longFolder + Bytes("\0\0", 2), true, "", "ph",
       longFolder, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Document(c.document);
    if (c.recorded) Recorded(*c.recorded);
    ui->answers.push_back({c.cancel, c.typed});

    EXPECT_EQ(ChooseOutputPath(&state), !c.cancel);
    ExpectConsumed();
    EXPECT_EQ(result, c.cancel ? userCanceledErr : noErr);
    ASSERT_EQ(ui->saveDialogs.size(), 1u);
    EXPECT_EQ(ui->saveDialogs[0].fileBox, c.fileBox);
    // A path without folder is passed as an empty string, not as a null pointer.
    EXPECT_FALSE(ui->saveDialogs[0].initialDirNull);
    EXPECT_EQ(ui->saveDialogs[0].initialDir, c.initialDir);
    // After a cancel there is no chosen name to compare.
    if (c.cancel) continue;
    EXPECT_EQ(state.keptDefaultName, c.kept);
    // The dialog opens a name without folder in the current folder.
    const std::string folder = c.initialDir.empty() ? std::filesystem::current_path().string() + "/" : "";
    EXPECT_EQ(Filename(), folder + c.path);
  }
}

TEST_F(ChoosePath, DialogGetsTheOriginalRecordWithTheListedSettings) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  Document("C:\\pics\\photo.psd");
  ui->answers.push_back({});
  ASSERT_TRUE(ChooseOutputPath(&state));
  ASSERT_EQ(ui->saveDialogs.size(), 1u);
  const gmhost::SaveDialogCall& call = ui->saveDialogs[0];
  EXPECT_EQ(call.structSize, kOpenFileNameOriginalSize);
  EXPECT_EQ(call.owner, 0x1234);
  EXPECT_EQ(call.instance, reinterpret_cast<intptr_t>(moduleInstance));
  // One pair of label and pattern, each ended by a NUL, with another NUL to close the list: 17 + 1
  // + 5 + 1 + 1 = 25 bytes.
  EXPECT_EQ(call.filter, Bytes("Glyphmill (*.txt)\0*.txt\0\0", 25));
  EXPECT_TRUE(call.customFilterNull);
  EXPECT_EQ(call.nMaxCustFilter, 0u);
  EXPECT_EQ(call.nFilterIndex, 0u);
  // The size includes the terminator, so the dialog can return 254 characters, the same limit as
  // without it.
  EXPECT_EQ(call.nMaxFile, 255u);
  EXPECT_TRUE(call.fileTitleBuffer);
  EXPECT_EQ(call.nMaxFileTitle, 255u);
  EXPECT_EQ(call.title, "Glyphmill");
  EXPECT_EQ(call.flags, 0x200806u);
  EXPECT_EQ(call.nFileOffset, 0);
  EXPECT_EQ(call.nFileExtension, 0);
  EXPECT_EQ(call.defExt, "txt");
  EXPECT_EQ(call.custData, 0);
  EXPECT_TRUE(call.hookNull);
  EXPECT_TRUE(call.templateNull);
}

TEST_F(ChoosePath, CancelledDialogStopsWithUserCancelAndConsumesTheRecording) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  Document(std::string(255, 'n'));  // also: a full name field is read without overrun
  Recorded(kFolderOut);
  result = -1;  // a code from closing the read descriptor is replaced
  // A cancel must leave the flag of the earlier choice as it was.
  state.keptDefaultName = TRUE;
  ui->answers.push_back({true, ""});

  EXPECT_FALSE(ChooseOutputPath(&state));
  EXPECT_EQ(result, userCanceledErr);
  EXPECT_EQ(state.keptDefaultName, TRUE);
  ExpectConsumed();
  ASSERT_EQ(ui->saveDialogs.size(), 1u);
  EXPECT_EQ(ui->saveDialogs[0].fileBox, std::string(247, 'n'));  // 254 after "D:\out\"
}

// A handle suite of our own whose size and lock can be made to misbehave.
struct FakeSuite {
  // Larger than the 300 bytes the biggest case claims, so reading that many would still stay
  // inside the array.
  static inline char block[400];
  static inline int32_t size = 0;
  static inline bool lockFails = false;
  static inline int unlocks = 0;
  static Handle NewHandle(int32_t) { return nullptr; }
  static void Dispose(Handle) {}
  static int32_t Size(Handle) { return size; }
  static OSErr SetSize(Handle, int32_t) { return 0; }
  static Ptr Lock(Handle, Boolean) { return lockFails ? nullptr : block; }
  static void Unlock(Handle) { ++unlocks; }
  static HandleProcs Procs() {
    // The braces zero the members that are not assigned below.
    HandleProcs procs{};
    procs.handleProcsVersion = 1;
    procs.numHandleProcs = 8;
    procs.newProc = &NewHandle;
    procs.disposeProc = &Dispose;
    procs.getSizeProc = &Size;
    procs.setSizeProc = &SetSize;
    procs.lockProc = &Lock;
    procs.unlockProc = &Unlock;
    return procs;
  }
};

TEST(HandleToPString, ReadsAtMost254BytesAndNothingFromABadHandle) {
  std::memset(FakeSuite::block, 'b', sizeof FakeSuite::block);
  // A NUL inside the data: the case of size 3 must still give length 3, because the handle's size
  // decides and not a terminator.
  FakeSuite::block[1] = '\0';
  const HandleProcs procs = FakeSuite::Procs();
  char* master = FakeSuite::block;
  Handle handle = &master;
  const struct {
    const char* name;
    int32_t size;
    bool lockFails;
    unsigned length;
  } cases[] = {
      {"size 3, NUL copied as a byte", 3, false, 3},
      {"size 300", 300, false, 254},
      {"size 0", 0, false, 0},
      {"negative size", -1, false, 0},
      {"large negative size", -70000, false, 0},
      {"lock fails", 10, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSuite::size = c.size;
    FakeSuite::lockFails = c.lockFails;
    FakeSuite::unlocks = 0;
    PString out;
    // Filled with a nonzero byte so that a length or terminator left unwritten cannot pass for a
    // correct zero.
    std::memset(&out, 0x77, sizeof out);
    HandleToPString(&procs, handle, out);
    EXPECT_EQ(out.Length(), c.length);
    // Byte 0 holds the length and the text starts at byte 1, so the terminator follows at length +
    // 1; for 254 characters that is byte 255.
    EXPECT_EQ(out.bytes[c.length + 1], 0);
    // One unlock is expected even where the lock failed or the size was zero or negative.
    EXPECT_EQ(FakeSuite::unlocks, 1);
  }

  // With a null handle the suite's unlock must not be called at all, and the result is an empty
  // string.
  FakeSuite::unlocks = 0;
  PString out;
  HandleToPString(&procs, nullptr, out);
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_EQ(FakeSuite::unlocks, 0);
}

}  // namespace
