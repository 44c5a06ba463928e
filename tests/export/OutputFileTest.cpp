#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "host/HandleService.h"
#include "output/OutputFile.h"
#include "plugin/ExportState.h"

namespace {

using exporttest::ReadFileBytes;
using exporttest::RecordedAlias;
using exporttest::RecordedPathBytes;
using exporttest::WriteFileBytes;

// One export's state on a record of our own, with local handles.
struct FileExport {
  explicit FileExport(const std::string& path) {
    state.resultPtr = &result;
    state.hostRecord = &record;
    std::memcpy(record.filename, path.c_str(), path.size() + 1);
    record.dirty = TRUE;
  }
  ~FileExport() { HostDisposeHandle(nullptr, state.recordedPath); }
  std::string Filename() const { return reinterpret_cast<const char*>(record.filename); }
  std::vector<uint8_t> RecordedBytes() const {
    if (state.recordedPath == nullptr) return {};
    const int32_t size = HostGetHandleSize(nullptr, state.recordedPath);
    return std::vector<uint8_t>(*state.recordedPath, *state.recordedPath + size);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(_lwrite(state.outputFile, bytes.data(), UINT(bytes.size())), UINT(bytes.size()));
  }

  ExportRecord record{};
  ExportState state{};
  int16_t result = noErr;
};

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32StandInFaultHooks() = {};
    blocksBefore = Win32StandInLiveGlobalBlocks();
  }
  void TearDown() override {
    Win32StandInFaultHooks() = {};
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), blocksBefore);
  }
  std::string PathOf(const std::string& name) const { return scratch.Folder() + name; }
  // A short path, and one of 240 characters: longer than OpenFile's record
  // holds (127), within what the module takes (254).
  std::vector<std::string> ShortAndLongPaths() const {
    const size_t folder = scratch.Folder().size();
    const std::string longName = std::string(folder < 230 ? 240 - folder - 4 : 6, 'n') + ".txt";
    return {PathOf("photo.txt"), PathOf(longName)};
  }

  exporttest::ScratchFolder scratch;
  size_t blocksBefore = 0;
};

TEST_F(OutputFile, ReplacesAnOldFileOrCreatesANewOne) {
  for (const std::string& path : ShortAndLongPaths())
    for (const bool oldFile : {false, true}) {
      SCOPED_TRACE(std::to_string(path.size()) + " characters, " + (oldFile ? "old file present" : "no file there"));
      if (oldFile) WriteFileBytes(path, "an older export\n");
      FileExport exportRun(path);
      ASSERT_TRUE(OpenOutputFile(&exportRun.state));
      EXPECT_EQ(exportRun.result, noErr);
      EXPECT_NE(exportRun.state.outputFile, 0);
#if defined(_WIN32)
      // Held open exclusively: Windows lets no one else read it, its size tells.
      EXPECT_EQ(std::filesystem::file_size(path), 0u);
#else
      EXPECT_EQ(ReadFileBytes(path), std::string());
#endif

      exportRun.Write("@@\n");
      EXPECT_TRUE(CloseOutputFile(&exportRun.state));
      EXPECT_EQ(exportRun.state.outputFile, 0);
      EXPECT_EQ(ReadFileBytes(path), "@@\n");
      EXPECT_EQ(exportRun.record.dirty, FALSE);
      EXPECT_EQ(exportRun.Filename(), path);
      EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes(path));
    }
}

TEST_F(OutputFile, OldFileThatCannotBeDeletedOrNewFileThatCannotBeCreatedIsRefused) {
  for (const std::string& path : ShortAndLongPaths()) {
    SCOPED_TRACE(std::to_string(path.size()) + " characters");
    const std::string old = "kept\n";
    const struct {
      const char* name;
      std::string path;
      std::function<void()> arrange;
      bool oldFileKept;
      bool faultHook = false;  // arranged through the stand-in's fault hooks
    } cases[] = {
        {"read-only old file", path,
         [&] {
           WriteFileBytes(path, old);
           exporttest::MakeReadOnly(path);
         },
         true},
        {"missing folder", PathOf("missing/") + std::filesystem::path(path).filename().string(), [] {}, false},
        {"deletion fails", path,
         [&] {
           WriteFileBytes(path, old);
           Win32StandInFaultHooks().failOpenAt = 1;
         },
         true, true},
        {"creation fails", path,
         [&] {
           WriteFileBytes(path, old);
           Win32StandInFaultHooks().failOpenAt = 2;
         },
         false, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.faultHook && !kScriptedUi) continue;  // no fault hooks on Windows
      c.arrange();
      FileExport exportRun(c.path);
      exportRun.result = -1;  // a code stored earlier is replaced
      EXPECT_FALSE(OpenOutputFile(&exportRun.state));
      EXPECT_EQ(exportRun.result, openErr);
      EXPECT_EQ(exportRun.state.outputFile, 0);
      EXPECT_EQ(ReadFileBytes(c.path), c.oldFileKept ? std::optional<std::string>(old) : std::nullopt);
      Win32StandInFaultHooks() = {};
      std::error_code ignored;
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
      std::filesystem::remove(path, ignored);
    }
  }
}

TEST_F(OutputFile, FileHeldOpenByAnotherExportIsRefusedAndKept) {
  for (const std::string& path : ShortAndLongPaths()) {
    SCOPED_TRACE(std::to_string(path.size()) + " characters");
    FileExport first(path);
    ASSERT_TRUE(OpenOutputFile(&first.state));
    first.Write("first\n");

    FileExport second(path);
    EXPECT_FALSE(OpenOutputFile(&second.state));
    EXPECT_EQ(second.result, openErr);

    EXPECT_TRUE(CloseOutputFile(&first.state));
    EXPECT_EQ(ReadFileBytes(path), "first\n");
  }
}

TEST_F(OutputFile, FailedExportRemovesTheFileButKeepsPathAndDirtyFlag) {
  for (const std::string& path : ShortAndLongPaths()) {
    SCOPED_TRACE(std::to_string(path.size()) + " characters");
    FileExport exportRun(path);
    ASSERT_TRUE(OpenOutputFile(&exportRun.state));
    exportRun.Write("partial\n");
    exportRun.result = userCanceledErr;

    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(exportRun.result, userCanceledErr);
    EXPECT_EQ(exportRun.record.dirty, TRUE);
    EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes(path));
  }
}

// A path without a folder names a file in the current folder. Windows's
// OpenFile would look for such a name along PATH (and in the program's and
// system's folders) and delete what it finds there; a file of that name in a
// folder on PATH stays as it is. (The stand-in never searches, so only the
// Windows build can show the fault.)
TEST_F(OutputFile, PathWithoutFolderTouchesOnlyTheCurrentFolder) {
  const std::filesystem::path onPath = scratch.Path() / "on-path";
  const std::filesystem::path current = scratch.Path() / "current";
  std::filesystem::create_directory(onPath);
  std::filesystem::create_directory(current);
  WriteFileBytes((onPath / "same-name.txt").string(), "not ours\n");
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  const std::filesystem::path savedFolder = std::filesystem::current_path();
#if defined(_WIN32)
  _putenv_s("PATH", onPath.string().c_str());
#else
  setenv("PATH", onPath.c_str(), 1);
#endif
  std::filesystem::current_path(current);

  for (const int16_t ending : {noErr, userCanceledErr}) {
    SCOPED_TRACE(ending == noErr ? "complete export" : "stopped export");
    FileExport exportRun("same-name.txt");
    EXPECT_TRUE(OpenOutputFile(&exportRun.state));
    exportRun.Write("@@\n");
    exportRun.result = ending;
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    EXPECT_EQ(ReadFileBytes((current / "same-name.txt").string()),
              ending == noErr ? std::optional<std::string>("@@\n") : std::nullopt);
    EXPECT_EQ(ReadFileBytes((onPath / "same-name.txt").string()), "not ours\n");
    EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes("same-name.txt"));
  }

  std::filesystem::current_path(savedFolder);
#if defined(_WIN32)
  _putenv_s("PATH", savedPath.c_str());
#else
  setenv("PATH", savedPath.c_str(), 1);
#endif
}

TEST_F(OutputFile, KeptDefaultNameRecordsOnlyTheFolder) {
  const std::string path = PathOf("photo.txt");
  FileExport exportRun(path);
  exportRun.state.keptDefaultName = TRUE;
  ASSERT_TRUE(OpenOutputFile(&exportRun.state));
  EXPECT_TRUE(CloseOutputFile(&exportRun.state));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(exportRun.Filename(), scratch.Folder());
  EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes(scratch.Folder()));
}

TEST_F(OutputFile, KeptDefaultNameWithoutFolderRecordsTwoNulBytes) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.Path());
  {
    FileExport exportRun("photo.txt");
    exportRun.state.keptDefaultName = TRUE;
    ASSERT_TRUE(OpenOutputFile(&exportRun.state));
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    EXPECT_EQ(exportRun.Filename(), "");
    EXPECT_EQ(exportRun.RecordedBytes(), (std::vector<uint8_t>{0, 0}));
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::exists(PathOf("photo.txt")));
}

TEST_F(OutputFile, NoMemoryForTheRecordedPathRecordsNothingAndStoresNoCode) {
  GLYPHMILL_SKIP_ON_WINDOWS("the fault comes from the Win32 stand-in's hooks");
  const std::string path = PathOf("photo.txt");
  for (const int failingAllocation : {1, 2}) {  // the master record, then the data block
    SCOPED_TRACE(failingAllocation);
    FileExport exportRun(path);
    ASSERT_TRUE(OpenOutputFile(&exportRun.state));
    Win32StandInFaultHooks().failGlobalAllocAt = failingAllocation;
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    Win32StandInFaultHooks() = {};
    EXPECT_EQ(exportRun.state.recordedPath, nullptr);
    EXPECT_EQ(exportRun.result, noErr);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

// Through the stand-in host: the file and the text the action records.
class OutputFileExport : public exporttest::HostFixture {};

TEST_F(OutputFileExport, CompleteExportRecordsFolderOrFullPathByTheUsersChoice) {
  GLYPHMILL_SKIP_ON_WINDOWS("the scripted save dialog answers and records the dialog");
  const struct {
    const char* name;
    std::string typed;
    std::string file;
    std::string recorded;
  } cases[] = {
      {"kept the proposed name", "", "photo.txt", scratch.Folder()},
      {"typed another name", "art", "art.txt", scratch.Folder() + "art.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_unique<gmhost::Host>(&PluginMain);
    SetImage(plugInModeGrayScale, 2, 3, 1, {0, 1, 2, 3, 4, 5});
    host->Record().dirty = TRUE;
    ui->answers.push_back({false, c.typed});
    ASSERT_EQ(host->RunExport(), noErr);
    EXPECT_EQ(ReadFileBytes(OutputPath(c.file)), "@@@\n@@@\n");
    EXPECT_EQ(host->Record().dirty, FALSE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host->Record().filename)), c.recorded);
    ASSERT_TRUE(host->HasRecordedDescriptor());
    EXPECT_EQ(RecordedAlias(host->RecordedDescriptor()), RecordedPathBytes(c.recorded));
  }
}

TEST_F(OutputFileExport, RecordedPathWhoseLockFailsIsDisposedAndNotRecorded) {
  // Find which lock of the handle suite is the one of the recorded path: the
  // last lock during start.
  SetImage(plugInModeGrayScale, 1, 1, 1, {9});
  ReplayWithoutDialog();
  ASSERT_EQ(host->RunExport(), noErr);
  int locks = 0, recordedPathLock = 0;
  bool rowsWritten = false;
  for (const auto& call : host->Log()) {
    if (call.name == "progressProc") rowsWritten = true;
    if (call.name == "lockProc") {
      ++locks;
      if (rowsWritten && recordedPathLock == 0) recordedPathLock = locks;
    }
  }
  ASSERT_GT(recordedPathLock, 0);
  const size_t liveAfterExport = host->LiveHandles();

  host = std::make_unique<gmhost::Host>(&PluginMain);
  SetImage(plugInModeGrayScale, 1, 1, 1, {9});
  ReplayWithoutDialog();
  host->Handles().failLockAt = recordedPathLock;
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_TRUE(std::filesystem::exists(OutputPath()));
  ASSERT_TRUE(host->HasRecordedDescriptor());
  EXPECT_EQ(RecordedAlias(host->RecordedDescriptor()), std::nullopt);
  EXPECT_EQ(host->LiveHandles(), liveAfterExport);
}

}  // namespace
