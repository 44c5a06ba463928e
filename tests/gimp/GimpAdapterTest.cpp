// The GIMP plug-in's document and its play through the real module, without
// GIMP: the band reader stands in for the GEGL buffer.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LayerDocument.h"
#include "ModuleExport.h"
#include "host/PIExport.h"
#include "tests/support/DensityRuns.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using namespace glyphmill::gimp;

namespace {

// A layer held in memory, served band by band; every band asked for is noted.
struct FakeLayer {
  int32_t rows, columns, planes;
  std::vector<uint8_t> samples;
  std::vector<std::pair<int32_t, int32_t>> bands;  // top, rows
  bool fail = false;

  BandReader Reader() {
    return [this](int32_t top, int32_t count, uint8_t* out) {
      bands.emplace_back(top, count);
      if (fail) return false;
      const size_t rowBytes = size_t(columns) * size_t(planes);
      std::copy_n(samples.begin() + std::ptrdiff_t(size_t(top) * rowBytes), size_t(count) * rowBytes, out);
      return true;
    };
  }
};

FakeLayer PatternLayer(int32_t rows, int32_t columns, int32_t planes) {
  FakeLayer layer{rows, columns, planes, {}, {}, false};
  layer.samples.resize(size_t(rows) * size_t(columns) * size_t(planes));
  for (size_t i = 0; i < layer.samples.size(); ++i) layer.samples[i] = uint8_t(i * 37 + i / 7);
  return layer;
}

// The text of a document, from the tests' own ramp.
std::string ExpectedText(const std::vector<uint8_t>& flat, int32_t rows, size_t rowSamples) {
  std::string text;
  for (int32_t y = 0; y < rows; ++y) {
    for (size_t i = 0; i < rowSamples; ++i) text += test_support::DensityCharacter(flat[size_t(y) * rowSamples + i]);
    text += '\n';
  }
  return text;
}

}  // namespace

TEST(GimpDocument, TheBaseTypeGivesTheModeAndTheFormatRead) {
  // The layer is GIMP's flatten of the image: never alpha, and an indexed
  // image stays indexed.
  struct Case {
    BaseType base;
    int16_t mode;
    int32_t planes;
    bool indices;
    const char* format;
  };
  const Case cases[] = {
      {BaseType::Rgb, plugInModeRGBColor, 3, false, "R'G'B' u8"},
      {BaseType::Gray, plugInModeGrayScale, 1, false, "Y' u8"},
      {BaseType::Indexed, plugInModeIndexedColor, 1, true, ""},
  };
  for (const Case& c : cases) {
    const DocumentPlan plan = PlanDocument(c.base);
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.planes, c.planes);
    EXPECT_EQ(plan.readsIndices, c.indices);
    EXPECT_EQ(plan.bablFormat, c.format);
  }
}

TEST(GimpDocument, ReadsTheLayerInBandsWithinItsBudgetEachRowOnce) {
  FakeLayer layer = PatternLayer(100, 30, 3);
  const size_t budget = 30 * 3 * 16 + 5;  // 16 rows and a little
  LayerDocument document(100, 30, PlanDocument(BaseType::Rgb), layer.Reader(), budget);
  EXPECT_EQ(document.BandRows(), 16);
  std::vector<uint8_t> row(90);
  for (int32_t y = 0; y < 100; ++y) ASSERT_TRUE(document.ReadRow(y, row.data()));
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 16},  {16, 16}, {32, 16}, {48, 16},
                                                             {64, 16}, {80, 16}, {96, 4}};
  EXPECT_EQ(layer.bands, expected);
  // A row asked for again out of order reads its band again.
  ASSERT_TRUE(document.ReadRow(3, row.data()));
  EXPECT_EQ(layer.bands.back(), std::make_pair(3, 16));
}

TEST(GimpDocument, ARowWiderThanTheBudgetIsStillReadOneRowABand) {
  FakeLayer layer = PatternLayer(3, 20, 3);
  LayerDocument document(3, 20, PlanDocument(BaseType::Rgb), layer.Reader(), 10);
  EXPECT_EQ(document.BandRows(), 1);
}

TEST(GimpDocument, SizesTheHostCannotHoldAreRefused) {
  FakeLayer layer = PatternLayer(1, 1, 1);
  EXPECT_THROW(LayerDocument(0, 5, PlanDocument(BaseType::Gray), layer.Reader()), std::invalid_argument);
  EXPECT_THROW(LayerDocument(5, 32768, PlanDocument(BaseType::Gray), layer.Reader()), std::invalid_argument);
}

TEST(GimpTarget, OnlyNamesEndingInTxtAreWritten) {
  struct Case {
    std::string path;
    std::string refusalMentions;  // empty: accepted
  };
  const Case cases[] = {
      {"/tmp/out.txt", ""},
      {"out.txt", ""},
      {"/tmp/a.b/out.txt", ""},
      {"/tmp/out.TXT", "\".txt\" (in lower case); for this name it would write /tmp/out.txt instead"},
      {"/tmp/out.png", "\".txt\"; for this name it would write /tmp/out.txt instead"},
      {"/tmp/out", "would write /tmp/out.txt instead"},
      {"/tmp/a.b/out", "would write /tmp/a.b/out.txt instead"},
      {"/tmp/out.txt.gz", "would write /tmp/out.txt.txt instead"},
      {"", "no file name"},
      {"/tmp/" + std::string(250, 'x') + ".txt", "at most 253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const std::string refusal = RefusedTarget(c.path);
    if (c.refusalMentions.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusalMentions), std::string::npos) << refusal;
    }
  }
}

TEST(GimpModulePath, TheVariableThenTheInstalledPlaceThenTheBuildTree) {
  test_support::ScratchFolder scratch("glyphmill-gimp-test");
  const fs::path prefix = scratch.Path() / "prefix";
  fs::create_directories(prefix / "lib/gimp/2.0/plug-ins");
  fs::create_directories(prefix / "lib/glyphmill");
  const std::string plugin = (prefix / "lib/gimp/2.0/plug-ins/file-glyphmill").string();
  const std::string installed = (prefix / "lib/glyphmill/Glyphmill.8be").string();
  EXPECT_EQ(FindModule(plugin, "/elsewhere/Glyphmill.8be"), "/elsewhere/Glyphmill.8be");
  EXPECT_EQ(FindModule(plugin, ""), installed);  // nothing there yet: where it belongs
  test_support::WriteFileBytes(installed, "m");
  EXPECT_EQ(FindModule(plugin, nullptr), installed);

  const fs::path build = scratch.Path() / "build";
  fs::create_directories(build / "gimp-plug-ins");
  test_support::WriteFileBytes(build / "Glyphmill.8be", "m");
  EXPECT_EQ(FindModule((build / "gimp-plug-ins/file-glyphmill").string(), nullptr), (build / "Glyphmill.8be").string());
}

// ---- Through the module ------------------------------------------------------------

class GimpExportTest : public ::testing::Test {
 protected:
  ExportRequest Request(const std::shared_ptr<gmhost::ImageSource>& image, int16_t mode, const std::string& target) {
    ExportRequest request;
    request.modulePath = GLYPHMILL_MODULE_PATH;
    request.target = target;
    request.documentName = "picture.xcf";
    request.mode = mode;
    request.image = image;
    request.progress = [this](int32_t done, int32_t total) { progress.emplace_back(done, total); };
    return request;
  }

  test_support::ScratchFolder scratch{"glyphmill-gimp-test"};
  std::vector<std::pair<int32_t, int32_t>> progress;
};

TEST_F(GimpExportTest, AFlattenedLayerIsWrittenToTheNamedFileWithProgress) {
  FakeLayer layer = PatternLayer(300, 700, 3);  // several of the module's bands
  const DocumentPlan plan = PlanDocument(BaseType::Rgb);
  auto document = std::make_shared<LayerDocument>(300, 700, plan, layer.Reader());
  const std::string target = scratch / "out.txt";
  const ExportOutcome outcome = ExportThroughModule(Request(document, plan.mode, target));
  ASSERT_TRUE(outcome.exported) << outcome.message;

  EXPECT_EQ(test_support::ReadFile(target), ExpectedText(layer.samples, 300, 700 * 3));
  EXPECT_EQ(test_support::FolderContents(scratch.Path()).size(), 1u);  // nothing beside it
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().second, 300);  // rows
  EXPECT_GT(progress.size(), 1u);
  EXPECT_GT(document->BandsRead(), 1);
}

TEST_F(GimpExportTest, AnIndexedLayerIsWrittenAsItsIndices) {
  FakeLayer layer = PatternLayer(5, 9, 1);
  const DocumentPlan plan = PlanDocument(BaseType::Indexed);
  const std::string target = scratch / "indexed.txt";
  ExportRequest request = Request(std::make_shared<LayerDocument>(5, 9, plan, layer.Reader()), plan.mode, target);
  const uint8_t colormap[] = {10, 20, 30, 40, 50, 60};
  request.colorTables = ColorTablesFromColormap(colormap, 2);
  EXPECT_EQ(request.colorTables.blue[1], 60);
  EXPECT_EQ(request.colorTables.red[2], 0);
  const ExportOutcome outcome = ExportThroughModule(request);
  ASSERT_TRUE(outcome.exported) << outcome.message;
  EXPECT_EQ(test_support::ReadFile(target), ExpectedText(layer.samples, 5, 9));
}

TEST_F(GimpExportTest, FailuresNameTheFileAndTheReasonAndKeepTheOldText) {
  FakeLayer layer = PatternLayer(4, 4, 1);
  const DocumentPlan plan = PlanDocument(BaseType::Gray);
  auto document = std::make_shared<LayerDocument>(4, 4, plan, layer.Reader());

  const std::string missing = scratch / "no-such-folder/out.txt";
  ExportOutcome outcome = ExportThroughModule(Request(document, plan.mode, missing));
  EXPECT_FALSE(outcome.exported);
  EXPECT_EQ(outcome.code, openErr);
  EXPECT_NE(outcome.message.find(missing), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("the folder " + scratch / "no-such-folder/ does not exist"), std::string::npos)
      << outcome.message;

  const std::string readOnly = scratch / "old.txt";
  test_support::WriteFileBytes(readOnly, "old text\n");
  chmod(readOnly.c_str(), 0444);
  outcome = ExportThroughModule(Request(document, plan.mode, readOnly));
  EXPECT_EQ(outcome.code, openErr);
  EXPECT_NE(outcome.message.find(readOnly + " could not be replaced or created: the old file is read-only"),
            std::string::npos)
      << outcome.message;
  EXPECT_EQ(test_support::ReadFile(readOnly), "old text\n");

  // Pixels GIMP does not hand over: the old text stays.
  const std::string kept = scratch / "kept.txt";
  test_support::WriteFileBytes(kept, "kept\n");
  layer.fail = true;
  outcome = ExportThroughModule(Request(std::make_shared<LayerDocument>(4, 4, plan, layer.Reader()), plan.mode, kept));
  EXPECT_FALSE(outcome.exported);
  EXPECT_NE(outcome.message.find("could not be read from GIMP: GIMP could not hand over rows 0 to 3"),
            std::string::npos)
      << outcome.message;
  EXPECT_NE(outcome.message.find("the text already at " + kept + " was kept"), std::string::npos);
  EXPECT_EQ(test_support::ReadFile(kept), "kept\n");
}

TEST_F(GimpExportTest, AMissingModuleIsNamed) {
  FakeLayer layer = PatternLayer(1, 1, 1);
  ExportRequest request = Request(std::make_shared<LayerDocument>(1, 1, PlanDocument(BaseType::Gray), layer.Reader()),
                                  plugInModeGrayScale, scratch / "out.txt");
  request.modulePath = scratch / "Glyphmill.8be";
  const ExportOutcome outcome = ExportThroughModule(request);
  EXPECT_FALSE(outcome.exported);
  EXPECT_NE(outcome.message.find("not at " + request.modulePath), std::string::npos) << outcome.message;
}

TEST(GimpTemporaryFiles, WhatAKilledExportLeftIsRemovedAndNothingElse) {
  test_support::ScratchFolder scratch("glyphmill-gimp-test");
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);  // a process id that is gone
  const std::string gone = std::to_string(child), alive = std::to_string(getppid());
  const std::vector<std::string> removed = {"out.txt.glyphmill-" + gone + ".tmp",
                                            "out.txt.glyphmill-" + gone + "-3.tmp"};
  const std::vector<std::string> kept = {"out.txt.glyphmill-" + alive + ".tmp",  // its process lives
                                         "out.txt.glyphmill-" + gone + "x.tmp",
                                         "other.txt.glyphmill-" + gone + ".tmp",
                                         "out.txt.glyphmill-" + gone + ".tmp.bak",
                                         "glyphmill-" + gone + ".tmp",
                                         "out.txt"};
  for (const std::string& name : removed) test_support::WriteFileBytes(scratch / name, "x");
  for (const std::string& name : kept) test_support::WriteFileBytes(scratch / name, "x");
  EXPECT_EQ(RemoveAbandonedTemporaryFiles(scratch / "out.txt"), 2);
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(scratch / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(scratch / name)) << name;
}

TEST_F(GimpExportTest, AStopKeepsTheOldTextAndLeavesNoTemporaryFile) {
  FakeLayer layer = PatternLayer(300, 700, 3);
  const DocumentPlan plan = PlanDocument(BaseType::Rgb);
  const std::string target = scratch / "old.txt";
  test_support::WriteFileBytes(target, "old text\n");
  ExportRequest request = Request(std::make_shared<LayerDocument>(300, 700, plan, layer.Reader()), plan.mode, target);
  int questions = 0;
  request.stopRequested = [&questions] { return ++questions >= 120; };  // GIMP asks to quit mid-export
  const ExportOutcome outcome = ExportThroughModule(request);
  EXPECT_FALSE(outcome.exported);
  EXPECT_EQ(outcome.code, userCanceledErr);
  EXPECT_NE(
      outcome.message.find("the export of " + target + " was stopped; the text already at " + target + " was kept"),
      std::string::npos)
      << outcome.message;
  EXPECT_EQ(test_support::ReadFile(target), "old text\n");
  EXPECT_EQ(test_support::FolderContents(scratch.Path()).size(), 1u);
}

// Exports from several processes onto one file take turns: every one
// succeeds, the file always holds one of the texts whole, and nothing is
// left beside it (without the lock most met another's replace and failed).
TEST_F(GimpExportTest, ExportsOntoOneFileFromManyProcessesTakeTurnsAndAllSucceed) {
  constexpr int kProcesses = 8, kRounds = 5;
  const DocumentPlan plan = PlanDocument(BaseType::Gray);
  const std::string target = scratch / "shared.txt";
  std::vector<std::string> texts;
  for (int i = 0; i < kProcesses; ++i) {
    FakeLayer layer = PatternLayer(120, 200 + i, 1);
    texts.push_back(ExpectedText(layer.samples, 120, size_t(200 + i)));
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      for (int round = 0; round < kRounds; ++round) {
        FakeLayer layer = PatternLayer(120, 200 + i, 1);
        const ExportOutcome outcome = ExportThroughModule(
            Request(std::make_shared<LayerDocument>(120, 200 + i, plan, layer.Reader()), plan.mode, target));
        if (!outcome.exported) _exit(2);
        const std::string text = test_support::ReadFile(target);
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) _exit(3);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: an export failed; 3: the file held no whole text";
  }
  const auto files = test_support::FolderContents(scratch.Path());
  ASSERT_EQ(files.size(), 1u) << "a temporary or lock file was left";
  EXPECT_NE(std::find(texts.begin(), texts.end(), files.begin()->second), texts.end());
}
// ---- A full disk ---------------------------------------------------------------------

namespace {

struct DiskCase {
  std::string name;
  // Prepares the child before the export: 0, or 77 to skip the case.
  std::function<int(const std::string& folder)> limit;
  std::string told;  // what the message says after "writing TARGET failed"
};

std::ostream& operator<<(std::ostream& os, const DiskCase& c) { return os << c.name; }

// A folder of its own, in a mount namespace of this child only, on a tmpfs
// of 64 KiB: the text (630 KB) cannot fit, and the folder has less than
// 1 MiB free. 77 where mounts cannot be made (not root, no user namespaces).
int MountSmallTmpfs(const std::string& folder) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    // Root in the new namespace, so that the mount is allowed.
    test_support::WriteFileBytes("/proc/self/setgroups", "deny");
    test_support::WriteFileBytes("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    test_support::WriteFileBytes("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  return 0;
}

// A file may grow to 50 bytes, on a disk with room: the write fails the same way.
int LimitFileSize(const std::string&) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = 50;
  return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 77;
}

class GimpFullDisk : public GimpExportTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(GimpFullDisk, SaysTheWriteFailedAndKeepsTheOldText) {
  const DiskCase& c = GetParam();
  const std::string folder = scratch / "disk";
  fs::create_directory(folder);
  const std::string target = folder + "/old.txt";
  FakeLayer layer = PatternLayer(300, 700, 3);
  const DocumentPlan plan = PlanDocument(BaseType::Rgb);
  ExportRequest request = Request(std::make_shared<LayerDocument>(300, 700, plan, layer.Reader()), plan.mode, target);

  // The child reports the code, whether the folder holds the old text alone, and the message.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    int status = c.limit(folder);
    if (status == 0) {
      test_support::WriteFileBytes(target, "old text\n");
      const ExportOutcome outcome = ExportThroughModule(request);
      const bool oldTextAlone =
          test_support::FolderContents(folder) == std::map<std::string, std::string>{{target, "old text\n"}};
      const std::string said =
          std::to_string(outcome.code) + "\n" + (oldTextAlone ? "1" : "0") + "\n" + outcome.message;
      status = write(report[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1;
    }
    std::exit(status);  // not _exit: a coverage build writes its counters at exit
  }
  close(report[1]);
  std::string said;
  char piece[4096];
  for (ssize_t got; (got = read(report[0], piece, sizeof piece)) > 0;) said.append(piece, size_t(got));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the export in the child crashed";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << c.name << " cannot be set up here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const size_t first = said.find('\n'), second = said.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << said;
  EXPECT_EQ(said.substr(0, first), std::to_string(writErr));
  EXPECT_EQ(said.substr(first + 1, second - first - 1), "1") << "the old text was not kept alone";
  EXPECT_EQ(said.substr(second + 1),
            "writing " + target + " failed" + c.told + "; the text already at " + target + " was kept");
}

INSTANTIATE_TEST_SUITE_P(Disks, GimpFullDisk,
                         ::testing::Values(DiskCase{"small_tmpfs", MountSmallTmpfs, ": the disk is full"},
                                           DiskCase{"file_size_limit", LimitFileSize, " (is the disk full?)"}),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
