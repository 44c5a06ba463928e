#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "host/HandleService.h"
#include "output/OutputFile.h"
#include "host/ExportState.h"

namespace {

using exporttest::FilesIn;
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
    savedFolder = std::filesystem::current_path();
    // A path without a folder names a file in the current folder.
    std::filesystem::current_path(scratch.Path());
  }
  void TearDown() override {
    std::filesystem::current_path(savedFolder);
    Win32StandInFaultHooks() = {};
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), blocksBefore);
  }
  std::string PathOf(const std::string& name) const { return scratch.Folder() + name; }
  // Paths of 9 characters (a name without folder), 240 and 254 (the longest
  // the module takes): the temporary file has the target's name in it at 9,
  // and the short form where that would not fit.
  std::vector<std::string> PathsOfEveryLength() const {
    std::vector<std::string> paths = {"photo.txt"};
    for (const size_t length : {size_t(240), size_t(254)}) {
      const size_t folder = scratch.Folder().size();
      paths.push_back(PathOf(std::string(length - folder - 4, 'n') + ".txt"));
    }
    return paths;
  }
  static std::string Trace(const std::string& path) { return std::to_string(path.size()) + " characters"; }

  // Opens an export at every path length, with and without an older text at
  // the path, hands it to `body` with the folder as it was before, and
  // removes the path afterwards.
  void ForEachOpenedExport(
      const std::function<void(const std::string& path, bool oldFile, const std::map<std::string, std::string>& before,
                               FileExport& exportRun)>& body) {
    for (const std::string& path : PathsOfEveryLength())
      for (const bool oldFile : {false, true}) {
        SCOPED_TRACE(Trace(path) + (oldFile ? ", old file present" : ", no file there"));
        if (oldFile) WriteFileBytes(path, "an older export\n");
        const auto before = FilesIn(scratch.Path());
        FileExport exportRun(path);
        ASSERT_TRUE(OpenOutputFile(&exportRun.state));
        body(path, oldFile, before, exportRun);
        std::filesystem::remove(path);
      }
  }

  exporttest::ScratchFolder scratch;
  std::filesystem::path savedFolder;
  size_t blocksBefore = 0;
};

TEST_F(OutputFile, TextGoesToATemporaryFileAndReplacesTheOldOneOnlyAtTheEnd) {
  ForEachOpenedExport([&](const std::string& path, bool oldFile, const auto& before, FileExport& exportRun) {
    EXPECT_EQ(exportRun.result, noErr);
    EXPECT_NE(exportRun.state.outputFile, 0);
    // The old text stays until the end; the new one goes beside it, under a
    // name that carries the target's name (where it fits) and the process.
    EXPECT_EQ(ReadFileBytes(path), oldFile ? std::optional<std::string>("an older export\n") : std::nullopt);
    const std::filesystem::path temporary = exporttest::TemporaryFileIn(scratch.Path());
    EXPECT_EQ(temporary.filename().string(), exporttest::TemporaryNameFor(path, GetCurrentProcessId()));
    EXPECT_EQ(FilesIn(scratch.Path()).size(), before.size() + 1);

    exportRun.Write("@@\n");
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    EXPECT_EQ(exportRun.result, noErr);
    EXPECT_EQ(exportRun.state.outputFile, 0);
    EXPECT_EQ(ReadFileBytes(path), "@@\n");
    auto expected = before;
    expected[std::filesystem::path(path).filename().string()] = "@@\n";
    EXPECT_EQ(FilesIn(scratch.Path()), expected) << "only the target is left";
    EXPECT_EQ(exportRun.record.dirty, FALSE);
    EXPECT_EQ(exportRun.Filename(), path);
    EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes(path));
  });
}

// What cannot be replaced is refused before any band: -23, and nothing on
// disk changes. A replace that fails at the end is -23 too, and keeps the old
// text.
TEST_F(OutputFile, TargetThatCannotBeReplacedIsRefusedAndKept) {
  for (const std::string& path : PathsOfEveryLength()) {
    SCOPED_TRACE(Trace(path));
    const std::string old = "kept\n";
    const std::string inMissingFolder =
        path.size() > 9 ? PathOf("missing/") + std::filesystem::path(path).filename().string() : "missing/photo.txt";
    const struct {
      const char* name;
      std::string path;
      std::function<void()> arrange;
      bool atTheEnd = false;   // refused by the replace, not the first check
      bool faultHook = false;  // arranged through the stand-in's fault hooks
    } cases[] = {
        {"read-only old file", path,
         [&] {
           WriteFileBytes(path, old);
           exporttest::MakeReadOnly(path);
         }},
        {"missing folder", inMissingFolder, [] {}},
        {"a folder at the path", path, [&] { std::filesystem::create_directory(path); }},
        {"the check fails", path,
         [&] {
           WriteFileBytes(path, old);
           Win32StandInFaultHooks().failOpenAt = 1;
         },
         false, true},
        {"the temporary file cannot be created", path,
         [&] {
           WriteFileBytes(path, old);
           Win32StandInFaultHooks().failOpenAt = 2;
         },
         false, true},
        {"the replace fails", path,
         [&] {
           WriteFileBytes(path, old);
           Win32StandInFaultHooks().failOpenAt = 3;
         },
         true, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.faultHook && !kScriptedUi) continue;  // no fault hooks on Windows
#if defined(_WIN32)
      // Wine maps the read-only attribute to a permission that root passes,
      // and the tests run as root here; the stand-in shows this case.
      if (std::string(c.name) == "read-only old file") continue;
#endif
      c.arrange();
      const auto before = FilesIn(scratch.Path());
      FileExport exportRun(c.path);
      exportRun.result = -1;  // a code stored earlier is replaced
      if (c.atTheEnd) {
        ASSERT_TRUE(OpenOutputFile(&exportRun.state));
        exportRun.result = noErr;
        exportRun.Write("new\n");
        EXPECT_TRUE(CloseOutputFile(&exportRun.state));
        EXPECT_EQ(exportRun.record.dirty, TRUE);
      } else {
        EXPECT_FALSE(OpenOutputFile(&exportRun.state));
      }
      EXPECT_EQ(exportRun.result, openErr);
      EXPECT_EQ(exportRun.state.outputFile, 0);
      EXPECT_EQ(FilesIn(scratch.Path()), before) << "the old file and the folder as they were";
      Win32StandInFaultHooks() = {};
      std::error_code ignored;
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
      std::filesystem::remove(path, ignored);
    }
  }
}

// Where neither the temporary name with the target's name nor the short one
// fits the path limit beside the target, the export is refused at once.
TEST_F(OutputFile, FolderTooLongForATemporaryFileIsRefused) {
  // A folder that leaves room for photo.txt within 254 characters, but not
  // for the short temporary name within 259.
  const size_t folderLength = 254 - 9;
  const std::string shortName = exporttest::TemporaryNameFor(std::string(300, 'n'), GetCurrentProcessId());
  ASSERT_GT(folderLength + shortName.size(), 259u);
  std::string folder = scratch.Folder();
  while (folder.size() < folderLength) {
    // Names of up to 100 characters, each with its separator; none left empty.
    const size_t remaining = folderLength - folder.size();
    const size_t name = remaining <= 101 ? remaining - 1 : std::min<size_t>(100, remaining - 3);
    folder += std::string(name, 'f') + char(std::filesystem::path::preferred_separator);
  }
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) GTEST_SKIP() << "this system makes no folder of " << folder.size() << " characters";
  const std::string path = folder + "photo.txt";
  ASSERT_EQ(path.size(), 254u);
  WriteFileBytes(path, "kept\n");
  FileExport exportRun(path);
  EXPECT_FALSE(OpenOutputFile(&exportRun.state));
  EXPECT_EQ(exportRun.result, openErr);
  EXPECT_EQ(FilesIn(folder), (std::map<std::string, std::string>{{"photo.txt", "kept\n"}}));
}

// Two exports to one target no longer exclude each other: each writes its own
// temporary file, and the last replace wins with its text whole.
TEST_F(OutputFile, TwoExportsToOneTargetEachEndWholeAndTheLastReplaceWins) {
  for (const std::string& path : PathsOfEveryLength()) {
    SCOPED_TRACE(Trace(path));
    WriteFileBytes(path, "old\n");
    FileExport first(path), second(path);
    ASSERT_TRUE(OpenOutputFile(&first.state));
    ASSERT_TRUE(OpenOutputFile(&second.state));
    EXPECT_NE(std::string(first.state.temporaryPath), std::string(second.state.temporaryPath));
    first.Write("first\n");
    second.Write("second\n");
    EXPECT_TRUE(CloseOutputFile(&second.state));
    EXPECT_EQ(ReadFileBytes(path), "second\n");
    EXPECT_TRUE(CloseOutputFile(&first.state));
    EXPECT_EQ(first.result, noErr);
    EXPECT_EQ(second.result, noErr);
    EXPECT_EQ(FilesIn(scratch.Path()),
              (std::map<std::string, std::string>{{std::filesystem::path(path).filename().string(), "first\n"}}));
    std::filesystem::remove(path);
  }
}

// A target that another program opens after the first check is refused by
// the replace at the end: -23, the old text whole, the temporary file gone.
TEST_F(OutputFile, TargetOpenedByAnotherProgramMeanwhileIsKept) {
  for (const std::string& path : PathsOfEveryLength()) {
    SCOPED_TRACE(Trace(path));
    WriteFileBytes(path, "old\n");
    FileExport exportRun(path);
    ASSERT_TRUE(OpenOutputFile(&exportRun.state));
    exportRun.Write("new\n");
    const HANDLE reader =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    CloseHandle(reader);
    EXPECT_EQ(exportRun.result, openErr);
    EXPECT_EQ(FilesIn(scratch.Path()),
              (std::map<std::string, std::string>{{std::filesystem::path(path).filename().string(), "old\n"}}));
    std::filesystem::remove(path);
  }
}

TEST_F(OutputFile, FailedExportKeepsTheOldTextAndThePathAndDirtyFlag) {
  ForEachOpenedExport([&](const std::string& path, bool, const auto& before, FileExport& exportRun) {
    exportRun.Write("partial\n");
    exportRun.result = userCanceledErr;
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    EXPECT_EQ(FilesIn(scratch.Path()), before);
    EXPECT_EQ(exportRun.state.temporaryPath[0], '\0');
    EXPECT_EQ(exportRun.result, userCanceledErr);
    EXPECT_EQ(exportRun.record.dirty, TRUE);
    EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes(path));
  });
}

// A path without a folder names a file in the current folder. Windows's
// OpenFile would look for such a name along PATH (and in the program's and
// system's folders); the file calls used here never search, and a file of
// that name in a folder on PATH stays as it is.
TEST_F(OutputFile, PathWithoutFolderTouchesOnlyTheCurrentFolder) {
  const std::filesystem::path onPath = scratch.Path() / "on-path";
  const std::filesystem::path current = scratch.Path() / "current";
  std::filesystem::create_directory(onPath);
  std::filesystem::create_directory(current);
  WriteFileBytes((onPath / "same-name.txt").string(), "not ours\n");
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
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
    exportRun.Write(ending == noErr ? "@@\n" : "partial\n");
    exportRun.result = ending;
    EXPECT_TRUE(CloseOutputFile(&exportRun.state));
    // The stopped export keeps what the complete one wrote.
    EXPECT_EQ(FilesIn(current), (std::map<std::string, std::string>{{"same-name.txt", "@@\n"}}));
    EXPECT_EQ(ReadFileBytes((onPath / "same-name.txt").string()), "not ours\n");
    EXPECT_EQ(exportRun.RecordedBytes(), RecordedPathBytes("same-name.txt"));
  }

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

// Through the host library: the file and the text the action records.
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
