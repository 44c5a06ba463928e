// The GIMP plug-in's document and its play through the real module, without
// GIMP: the band reader stands in for the GEGL buffer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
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
  // Samples are interleaved, and planes counts alpha as well, so a row takes columns * planes
  // bytes.
  int32_t rows, columns, planes;
  std::vector<uint8_t> samples;
  std::vector<std::pair<int32_t, int32_t>> bands;  // top, rows
  bool fail = false;

  BandReader Reader() {
    // The reader holds a pointer to this layer: the layer must stay in place and outlive every
    // document that reads from it, and a later change to fail takes effect at the next band.
    return [this](int32_t top, int32_t count, uint8_t* out) {
      // The request is noted before the failure check, so refused bands appear in the list too.
      bands.emplace_back(top, count);
      if (fail) return false;
      const size_t rowBytes = size_t(columns) * size_t(planes);
      // Nothing here clips the band to the layer, so the document must ask for a shorter last band
      // itself.
      std::copy_n(samples.begin() + std::ptrdiff_t(size_t(top) * rowBytes), size_t(count) * rowBytes, out);
      return true;
    };
  }
};

FakeLayer PatternLayer(int32_t rows, int32_t columns, int32_t planes) {
  FakeLayer layer{rows, columns, planes, {}, {}, false};
  layer.samples.resize(size_t(rows) * size_t(columns) * size_t(planes));
  // The i / 7 term keeps the pattern from repeating every 256 samples, so rows that are swapped or
  // read twice show in the text.
  for (size_t i = 0; i < layer.samples.size(); ++i) layer.samples[i] = uint8_t(i * 37 + i / 7);
  return layer;
}

// v over white with straight alpha a, as the host flattens: rounded to the nearest.
uint8_t OverWhite(unsigned v, unsigned a) { return uint8_t(std::lround((v * a + 255.0 * (255 - a)) / 255.0)); }

// The text of a flattened document, from the tests' own ramp.
std::string ExpectedText(const std::vector<uint8_t>& flat, int32_t rows, size_t rowSamples) {
  // Each sample gives one character, so rowSamples is columns times the planes left after
  // flattening: an RGB row of 700 pixels makes 2100 characters and a newline.
  std::string text;
  for (int32_t y = 0; y < rows; ++y) {
    for (size_t i = 0; i < rowSamples; ++i) text += test_support::DensityCharacter(flat[size_t(y) * rowSamples + i]);
    text += '\n';
  }
  return text;
}

}  // namespace

TEST(GimpDocument, BaseTypeAndAlphaGiveTheModeAndTheFormatRead) {
  struct Case {
    BaseType base;
    bool alpha;
    int16_t mode;
    int32_t colorPlanes;
    bool indices;
    const char* format;
  };
  // colorPlanes counts what remains after flattening, so R'G'B'A is read with four samples a pixel
  // but expects 3. Only Indexed without alpha reads indices, and its format is empty.
  const Case cases[] = {
      {BaseType::Rgb, false, plugInModeRGBColor, 3, false, "R'G'B' u8"},
      {BaseType::Rgb, true, plugInModeRGBColor, 3, false, "R'G'B'A u8"},
      {BaseType::Gray, false, plugInModeGrayScale, 1, false, "Y' u8"},
      {BaseType::Gray, true, plugInModeGrayScale, 1, false, "Y'A u8"},
      {BaseType::Indexed, false, plugInModeIndexedColor, 1, true, ""},
      // Indexed with transparency is flattened into colours: RGB Color.
      {BaseType::Indexed, true, plugInModeRGBColor, 3, false, "R'G'B'A u8"},
  };
  for (const Case& c : cases) {
    const DocumentPlan plan = PlanDocument(c.base, c.alpha);
    SCOPED_TRACE(std::string(c.format) + (c.alpha ? " with alpha" : ""));
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.colorPlanes, c.colorPlanes);
    EXPECT_EQ(plan.hasAlpha, c.alpha);
    EXPECT_EQ(plan.readsIndices, c.indices);
    EXPECT_EQ(plan.bablFormat, c.format);
  }
}

TEST(GimpDocument, AlphaIsFlattenedOntoWhiteWithTheCommandsRounding) {
  // Straight alpha: 0 gives white, 255 the colour, and between them
  // v * a / 255 + 255 * (255 - a) / 255, rounded.
  FakeLayer layer{1, 4, 2, {0, 0, 0, 255, 100, 128, 7, 1}, {}, false};
  LayerDocument document(1, 4, PlanDocument(BaseType::Gray, true), layer.Reader());
  std::vector<uint8_t> row(4);
  ASSERT_TRUE(document.ReadRow(0, row.data()));
  // Worked through: 100 at alpha 128 gives (12800 + 255 * 127) / 255 = 177.2, so 177; 7 at alpha 1
  // gives (7 + 255 * 254) / 255 = 254.03, so 254.
  EXPECT_EQ(row, (std::vector<uint8_t>{255, 0, 177, 254}));
}

TEST(GimpDocument, ReadsTheLayerInBandsWithinItsBudgetEachRowOnce) {
  FakeLayer layer = PatternLayer(100, 30, 4);
  // The budget counts the bytes read, alpha included: a row takes 120 bytes, and 1925 / 120 rounds
  // down to 16 rows.
  const size_t budget = 30 * 4 * 16 + 5;  // 16 rows and a little
  LayerDocument document(100, 30, PlanDocument(BaseType::Rgb, true), layer.Reader(), budget);
  EXPECT_EQ(document.BandRows(), 16);
  // The row handed out is flattened to three planes, 30 * 3 = 90 bytes, though 120 are read for
  // it.
  std::vector<uint8_t> row(90);
  for (int32_t y = 0; y < 100; ++y) ASSERT_TRUE(document.ReadRow(y, row.data()));
  // Rows within the held band cause no new read, so 100 rows take seven reads, the last cut to the
  // 4 rows that remain.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 16},  {16, 16}, {32, 16}, {48, 16},
                                                             {64, 16}, {80, 16}, {96, 4}};
  EXPECT_EQ(layer.bands, expected);
  // A row asked for again out of order reads its band again.
  ASSERT_TRUE(document.ReadRow(3, row.data()));
  // The new band starts at the row asked for, not at a multiple of 16: rows 3 to 18.
  EXPECT_EQ(layer.bands.back(), std::make_pair(3, 16));
}

TEST(GimpDocument, ARowWiderThanTheBudgetIsStillReadOneRowABand) {
  FakeLayer layer = PatternLayer(3, 20, 3);
  // A row takes 60 bytes against a budget of 10. The division alone would give no rows at all, so
  // the band height has a floor of one.
  LayerDocument document(3, 20, PlanDocument(BaseType::Rgb, false), layer.Reader(), 10);
  EXPECT_EQ(document.BandRows(), 1);
}

TEST(GimpDocument, SizesTheHostCannotHoldAreRefused) {
  FakeLayer layer = PatternLayer(1, 1, 1);
  EXPECT_THROW(LayerDocument(0, 5, PlanDocument(BaseType::Gray, false), layer.Reader()), std::invalid_argument);
  // 32768 is one more than a signed 16-bit size can hold; the line before covers the other end, an
  // empty layer.
  EXPECT_THROW(LayerDocument(5, 32768, PlanDocument(BaseType::Gray, false), layer.Reader()), std::invalid_argument);
}

TEST(GimpTarget, OnlyNamesEndingInTxtAreWritten) {
  struct Case {
    std::string path;
    std::string refusalMentions;  // empty: accepted
  };
  // Only a dot in the last part of the path starts an extension, so /tmp/a.b/out has none. Only
  // the last extension is replaced, which turns out.txt.gz into out.txt.txt. The long path has 5 +
  // 250 + 4 = 259 characters, over the 253 allowed.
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
    // An empty string is the only sign of acceptance, so it is compared whole, while a refusal is
    // searched for its telling part.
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
  // The variable's path is returned although no module exists there, so a wrong setting shows up
  // later as a missing module instead of being passed over.
  EXPECT_EQ(FindModule(plugin, "/elsewhere/Glyphmill.8be"), "/elsewhere/Glyphmill.8be");
  // An empty variable counts as one that is not set, like the null pointer below.
  EXPECT_EQ(FindModule(plugin, ""), installed);  // nothing there yet: where it belongs
  test_support::WriteFileBytes(installed, "m");
  EXPECT_EQ(FindModule(plugin, nullptr), installed);

  const fs::path build = scratch.Path() / "build";
  fs::create_directories(build / "gimp-plug-ins");
  test_support::WriteFileBytes(build / "Glyphmill.8be", "m");
  // The plug-in files are never created in this test: the places are worked out from the plug-in's
  // path, here one folder above gimp-plug-ins.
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
    // The callback writes into the fixture, so the request must not be used after the test ends.
    // Each test has a fixture of its own and starts with an empty list.
    request.progress = [this](int32_t done, int32_t total) { progress.emplace_back(done, total); };
    return request;
  }

  test_support::ScratchFolder scratch{"glyphmill-gimp-test"};
  std::vector<std::pair<int32_t, int32_t>> progress;
};

TEST_F(GimpExportTest, AFlattenedLayerIsWrittenToTheNamedFileWithProgress) {
  FakeLayer layer = PatternLayer(300, 700, 4);  // several of the module's bands
  const DocumentPlan plan = PlanDocument(BaseType::Rgb, true);
  auto document = std::make_shared<LayerDocument>(300, 700, plan, layer.Reader());
  const std::string target = scratch / "out.txt";
  const ExportOutcome outcome = ExportThroughModule(Request(document, plan.mode, target));
  ASSERT_TRUE(outcome.exported) << outcome.message;

  std::vector<uint8_t> flat;
  // Each step takes one pixel of four samples and blends its three colours with the alpha at i +
  // 3, which leaves no character of its own in the text.
  for (size_t i = 0; i < layer.samples.size(); i += 4)
    for (size_t k = 0; k < 3; ++k) flat.push_back(OverWhite(layer.samples[i + k], layer.samples[i + 3]));
  EXPECT_EQ(test_support::ReadFile(target), ExpectedText(flat, 300, 700 * 3));
  EXPECT_EQ(test_support::FolderContents(scratch.Path()).size(), 1u);  // nothing beside it
  // This has to stop the test, since back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().second, 300);  // rows
  EXPECT_GT(progress.size(), 1u);
  // The document uses its default budget here, so the layer's 840,000 bytes must need more than
  // one read; a small layer would not test the seam between bands.
  EXPECT_GT(document->BandsRead(), 1);
}

TEST_F(GimpExportTest, AnIndexedLayerIsWrittenAsItsIndices) {
  FakeLayer layer = PatternLayer(5, 9, 1);
  const DocumentPlan plan = PlanDocument(BaseType::Indexed, false);
  const std::string target = scratch / "indexed.txt";
  ExportRequest request = Request(std::make_shared<LayerDocument>(5, 9, plan, layer.Reader()), plan.mode, target);
  const uint8_t colormap[] = {10, 20, 30, 40, 50, 60};
  // The colormap holds red, green and blue for each entry, so blue[1] is its sixth byte, 60.
  // Entries past the two given are zero.
  request.colorTables = ColorTablesFromColormap(colormap, 2);
  EXPECT_EQ(request.colorTables.blue[1], 60);
  EXPECT_EQ(request.colorTables.red[2], 0);
  const ExportOutcome outcome = ExportThroughModule(request);
  ASSERT_TRUE(outcome.exported) << outcome.message;
  // The expected text comes from the raw indices alone, so the colour tables must not change the
  // characters.
  EXPECT_EQ(test_support::ReadFile(target), ExpectedText(layer.samples, 5, 9));
}

TEST_F(GimpExportTest, FailuresNameTheFileAndTheReasonAndKeepTheOldText) {
  FakeLayer layer = PatternLayer(4, 4, 1);
  const DocumentPlan plan = PlanDocument(BaseType::Gray, false);
  auto document = std::make_shared<LayerDocument>(4, 4, plan, layer.Reader());

  const std::string missing = scratch / "no-such-folder/out.txt";
  ExportOutcome outcome = ExportThroughModule(Request(document, plan.mode, missing));
  EXPECT_FALSE(outcome.exported);
  EXPECT_EQ(outcome.code, openErr);
  EXPECT_NE(outcome.message.find(missing), std::string::npos) << outcome.message;
  // The slash binds before the plus, so the end of the sentence is joined to the folder's path
  // first and the opening words are put in front.
  EXPECT_NE(outcome.message.find("the folder " + scratch / "no-such-folder/ does not exist"), std::string::npos)
      << outcome.message;

  const std::string readOnly = scratch / "old.txt";
  test_support::WriteFileBytes(readOnly, "old text\n");
  // On POSIX systems a rename over a file needs write permission for its folder, not for the file,
  // so this refusal has to come from a check of the file itself.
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
  // A new document holds no band yet, so its first row must be asked of the layer, which now
  // fails.
  outcome = ExportThroughModule(Request(std::make_shared<LayerDocument>(4, 4, plan, layer.Reader()), plan.mode, kept));
  EXPECT_FALSE(outcome.exported);
  // The range in the message includes both ends: the four rows were asked for as one band.
  EXPECT_NE(outcome.message.find("could not be read from GIMP: GIMP could not hand over rows 0 to 3"),
            std::string::npos)
      << outcome.message;
  EXPECT_NE(outcome.message.find("the text already at " + kept + " was kept"), std::string::npos);
  EXPECT_EQ(test_support::ReadFile(kept), "kept\n");
}

TEST_F(GimpExportTest, AMissingModuleIsNamed) {
  FakeLayer layer = PatternLayer(1, 1, 1);
  ExportRequest request =
      Request(std::make_shared<LayerDocument>(1, 1, PlanDocument(BaseType::Gray, false), layer.Reader()),
              plugInModeGrayScale, scratch / "out.txt");
  // The scratch folder is new and has no module in it, so loading fails before any export starts.
  request.modulePath = scratch / "Glyphmill.8be";
  const ExportOutcome outcome = ExportThroughModule(request);
  EXPECT_FALSE(outcome.exported);
  EXPECT_NE(outcome.message.find("not at " + request.modulePath), std::string::npos) << outcome.message;
}

TEST(GimpTemporaryFiles, WhatAKilledExportLeftIsRemovedAndNothingElse) {
  test_support::ScratchFolder scratch("glyphmill-gimp-test");
  const pid_t child = fork();
  // _exit ends the child at once, without running exit handlers or flushing output buffers copied
  // from the test process.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child keeps its process id as a zombie and would still look
  // alive.
  waitpid(child, nullptr, 0);  // a process id that is gone
  // The parent of the test process stands in for an export that is still running.
  const std::string gone = std::to_string(child), alive = std::to_string(getppid());
  const std::vector<std::string> removed = {"out.txt.glyphmill-" + gone + ".tmp",
                                            "out.txt.glyphmill-" + gone + "-3.tmp"};
  // Each name misses the pattern in one way: a live process, a letter after the id, another
  // target, an ending after .tmp, no target name, and the target itself.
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
  const DocumentPlan plan = PlanDocument(BaseType::Rgb, false);
  const std::string target = scratch / "old.txt";
  test_support::WriteFileBytes(target, "old text\n");
  ExportRequest request = Request(std::make_shared<LayerDocument>(300, 700, plan, layer.Reader()), plan.mode, target);
  int questions = 0;
  // Counting questions instead of time makes the stop fall at the same point in every run: the
  // first 119 answers are false, the 120th and later ones true. The export must ask at least that
  // often, so a much smaller layer could finish before the stop.
  request.stopRequested = [&questions] { return ++questions >= 120; };  // GIMP asks to quit mid-export
  const ExportOutcome outcome = ExportThroughModule(request);
  EXPECT_FALSE(outcome.exported);
  EXPECT_EQ(outcome.code, userCanceledErr);
  EXPECT_NE(
      outcome.message.find("the export of " + target + " was stopped; the text already at " + target + " was kept"),
      std::string::npos)
      << outcome.message;
  EXPECT_EQ(test_support::ReadFile(target), "old text\n");
  // The one file left is the old text, so the temporary file the export was writing is gone.
  EXPECT_EQ(test_support::FolderContents(scratch.Path()).size(), 1u);
}
