/*
 * Runs the export on images a test host serves in bands, and checks the text written, the order of
 * host calls and what a stopped run leaves behind. Most tests go through the whole module: they
 * set an image, choose a replay without dialog so that the output path follows from the document's
 * name, shrink the memory budget to force several bands, then call RunExport. The stop tests share
 * one sequence: arm a fault, export, check, disarm, export again on the same host. The last test
 * calls ExportBands directly on a hand-made record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "convert/BandExport.h"
#include "host/ExportState.h"
#if defined(_WIN32)
#include "tests/wine/WindowDriver.h"
#endif

namespace {

using exporttest::ExpectedText;
using exporttest::PatternSamples;
using exporttest::ReadFileBytes;
using exporttest::RecordedAlias;
using exporttest::RecordedPathBytes;

class BandExport : public exporttest::HostFixture {};

TEST_F(BandExport, WritesEveryModeByteForByteThroughPaddedBands) {
  const struct {
    const char* name;
    int16_t mode;
    int32_t planes;
  } modes[] = {{"grayscale", plugInModeGrayScale, 1},
               {"RGB", plugInModeRGBColor, 3},
               {"CMYK", plugInModeCMYKColor, 4},
               {"multichannel", plugInModeMultichannel, 5}};
  const int32_t rows = 9, columns = 11;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    // A new host for each mode starts the band count again, so the 3 checked below belongs to this
    // run alone.
    host = std::make_unique<gmhost::Host>(&PluginMain);
    const std::vector<uint8_t> samples = PatternSamples(rows, columns, m.planes);
    SetImage(m.mode, rows, columns, m.planes, samples);
    ReplayWithoutDialog();
    // The extra bytes make the stride differ from columns times planes. Code that stepped by the
    // packed row length would read the second row of a band from the wrong place.
    host->Bands().strideExtra = 5;
    host->SetMaxData(columns * m.planes * 4);  // bands of 4, 4 and 1 rows
    // Set beforehand so that the check for FALSE shows the export cleared the flag, not that it
    // was never set.
    host->Record().dirty = TRUE;

    ASSERT_EQ(host->RunExport(), noErr);
    EXPECT_EQ(host->BandsServed(), 3);
    EXPECT_EQ(ReadFileBytes(OutputPath()), ExpectedText(rows, columns, m.planes, samples));
    EXPECT_EQ(host->Record().dirty, FALSE);
  }
}

// Samples become characters in stored order, pixel by pixel: 255 gives a space, 0 gives @ and 128
// gives u. The two RGB pixels 255, 0, 128 and 0, 0, 0 therefore give one line of six characters
// and a line feed.
TEST_F(BandExport, SmallImagesGiveTheirExactBytes) {
  const struct {
    const char* name;
    int16_t mode;
    int32_t columns, planes;
    std::vector<uint8_t> samples;
    std::string expected;
  } cases[] = {
      {"one white pixel", plugInModeGrayScale, 1, 1, {255}, std::string("\x20\x0A")},
      {"two RGB pixels", plugInModeRGBColor, 2, 3, {255, 0, 128, 0, 0, 0}, std::string(" @u@@@\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_unique<gmhost::Host>(&PluginMain);
    SetImage(c.mode, 1, c.columns, c.planes, c.samples);
    ReplayWithoutDialog();
    ASSERT_EQ(host->RunExport(), noErr);
    EXPECT_EQ(ReadFileBytes(OutputPath()), c.expected);
  }
}

// The rows of each band, counted as the progress reports between requests.
std::vector<int> BandHeights(const std::vector<gmhost::CallRecord>& log) {
  // Each advanceState call opens a new count and each progress report adds one to the latest. The
  // calls advanceState, progress, progress, advanceState, progress give 2 and 1. A report before
  // the first request is not counted.
  std::vector<int> heights;
  for (const gmhost::CallRecord& call : log) {
    if (call.name == "advanceState") heights.push_back(0);
    if (call.name == "progressProc" && !heights.empty()) ++heights.back();
  }
  return heights;
}

// A band holds as many whole rows as fit the budget, at least one and at most the rows left. At
// 600 columns and 3 planes a row takes 1800 bytes, so 524288 gives 291 rows, and 1000 rows leave
// 127 for the fourth band. Uncapped, 4000000 bytes would take all 1000 rows in one band. Budgets
// of 10 for a 20-byte row and of -5 both fall back to one row.
TEST_F(BandExport, BandHeightFollowsTheMemoryBudget) {
  const struct {
    const char* name;
    int32_t rows, columns, planes, maxData;
    std::vector<int> heights;
  } cases[] = {
      {"600 x 3 planes at the capped budget", 1000, 600, 3, 524288, {291, 291, 291, 127}},
      {"a budget above the cap is capped first", 1000, 600, 3, 4000000, {291, 291, 291, 127}},
      {"a line longer than the budget", 3, 20, 1, 10, {1, 1, 1}},
      {"a negative budget", 2, 4, 1, -5, {1, 1}},
      {"a small image in one band", 4, 5, 3, 524288, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_unique<gmhost::Host>(&PluginMain);
    const std::vector<uint8_t> samples = PatternSamples(c.rows, c.columns, c.planes);
    SetImage(plugInModeMultichannel, c.rows, c.columns, c.planes, samples);
    ReplayWithoutDialog();
    host->SetMaxData(c.maxData);
    ASSERT_EQ(host->RunExport(), noErr);
    EXPECT_EQ(BandHeights(host->Log()), c.heights);
    // The plane range is inclusive, so its upper end is the plane count less one.
    EXPECT_EQ(host->Record().hiPlane, c.planes - 1);
    EXPECT_EQ(ReadFileBytes(OutputPath()), ExpectedText(c.rows, c.columns, c.planes, samples));
  }
}

TEST_F(BandExport, ZeroRowsMakeAnEmptyFileWithoutAnyHostCall) {
  SetImage(plugInModeGrayScale, 0, 7, 1, {});
  ReplayWithoutDialog();
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_TRUE(CallsNamed({"abortProc", "advanceState", "progressProc"}).empty());
  // ReadFileBytes gives nullopt for a file that does not exist, so equality with an empty string
  // also proves that the file was created.
  EXPECT_EQ(ReadFileBytes(OutputPath()), std::string());
}

TEST_F(BandExport, ThreeBandsAskAbortRequestThenReportConvertAskAndWriteEachRow) {
  // One character per sample plus the line feed: 4 bytes for 3 columns.
  const int32_t rows = 5, columns = 3, lineBytes = columns + 1;
  SetImage(plugInModeGrayScale, rows, columns, 1, PatternSamples(rows, columns, 1));
  ReplayWithoutDialog();
  host->SetMaxData(columns * 2);  // bands of 2, 2 and 1 rows
  // Each row is written whole after the question that follows its
  // conversion, and before the next row is reported.
  // The text grows in the temporary file; the target appears only at the end.
  const auto fileSize = [&] {
    // The error code overload keeps file_size from throwing inside a host callback. On failure it
    // returns the largest uintmax_t, which matches no expected size.
    std::error_code missing;
    // 999 marks a target that appeared too early. The real sizes here go no higher than 20, so it
    // cannot pass for one of them.
    if (std::filesystem::exists(OutputPath())) return uintmax_t(999);
    return std::filesystem::file_size(exporttest::TemporaryFileIn(scratch.Path()), missing);
  };
  std::vector<uintmax_t> sizesAtProgress, sizesAtAbort;
  // The hooks run inside the host's callbacks, so each size is what had reached the file at that
  // very call.
  host->progressHook = [&](int32_t, int32_t) { sizesAtProgress.push_back(fileSize()); };
  host->abortHook = [&] {
    sizesAtAbort.push_back(fileSize());
    return false;
  };
  ASSERT_EQ(host->RunExport(), noErr);

  std::vector<std::string> order;
  std::vector<std::vector<int64_t>> progress;
  for (const auto& call : CallsNamed({"abortProc", "advanceState", "progressProc"})) {
    order.push_back(call.name);
    if (call.name == "progressProc") progress.push_back(call.args);
  }
  const std::string a = "abortProc", s = "advanceState", p = "progressProc";
  const std::vector<std::string> expected = {a, s, p, a, p, a,  // band 1: rows 0 and 1
                                             a, s, p, a, p, a,  // band 2: rows 2 and 3
                                             a, s, p, a};       // band 3: row 4
  EXPECT_EQ(order, expected);
  // The first argument is the index of the row about to be converted, from 0, so the last report
  // is 4 of 5 and no 5 of 5 follows.
  EXPECT_EQ(progress, (std::vector<std::vector<int64_t>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
  const uintmax_t line = lineBytes;
  EXPECT_EQ(sizesAtProgress, (std::vector<uintmax_t>{0, 1 * line, 2 * line, 3 * line, 4 * line}));
  // The first size in each band is taken before its request, the others after a conversion but
  // before that row's write. In band 2 the file holds rows 0 and 1 at the request and still at row
  // 2's question, then three lines at row 3's. The fifth line is written after the last question.
  EXPECT_EQ(sizesAtAbort, (std::vector<uintmax_t>{0, 0, 1 * line,                // band 1
                                                  2 * line, 2 * line, 3 * line,  // band 2
                                                  4 * line, 4 * line}));         // band 3
}

// Every way the band export can stop, for 5 rows in bands of 2, 2 and 1, in
// a re-export onto the text of an earlier one, at output paths of 9
// characters (no folder), 240 and 254 (the longest the module takes).
class BandExportStops : public exporttest::HostFixture, public ::testing::WithParamInterface<size_t> {
 protected:
  // The band count follows from the budget in StartHost: 8 bytes hold two rows of 4, so 5 rows
  // need 3 bands. Change these numbers together.
  static constexpr int32_t kRows = 5, kColumns = 4, kBands = 3;

  // Needs samples and documentPath, which SetUp fills first. It calls SetDocument itself because
  // SetImage would place the document in the scratch folder by full path, which would rule out the
  // path without a folder.
  void StartHost() {
    host = std::make_unique<gmhost::Host>(&PluginMain);
    host->SetDocument(plugInModeGrayScale, std::make_shared<gmhost::MemoryImage>(kRows, kColumns, 1, samples),
                      documentPath);
    ReplayWithoutDialog();
    host->SetMaxData(kColumns * 2);
  }

  // Runs one export stopped by `arrange` and checks what a stopped export
  // leaves: its code, the old text byte for byte and no other file, the path
  // recorded, nothing leaked. Then the next export in the same state replaces
  // the old text.
  // `afterRun`, when given, runs as soon as the stopped export returns.
  void ExpectStop(const std::string& what, int16_t expectedCode, const std::function<void()>& arrange,
                  const std::function<void()>& disarm, const std::function<void()>& afterRun = nullptr) {
    SCOPED_TRACE(what);
    StartHost();
    host->Record().dirty = TRUE;
    exporttest::WriteFileBytes(outputPath, "the text of an earlier export\n");
    // The files and blocks are counted before the fault is armed, so whatever the stopped run adds
    // shows up as a difference.
    const auto filesBefore = exporttest::FilesIn(scratch.Path());
    const size_t blocksBefore = Win32StandInLiveGlobalBlocks();
    arrange();
    EXPECT_EQ(host->RunExport(), expectedCode);
    // This comes before the folder is read, so a test can release a file it holds open.
    if (afterRun) afterRun();
    EXPECT_EQ(exporttest::FilesIn(scratch.Path()), filesBefore) << "the old text whole, nothing beside it";
    ASSERT_TRUE(host->HasRecordedDescriptor());
    EXPECT_EQ(RecordedAlias(host->RecordedDescriptor()), RecordedPathBytes(outputPath));
    EXPECT_EQ(host->Record().dirty, TRUE);
    // Compared with the count after the successful export in SetUp rather than with zero.
    EXPECT_EQ(host->LiveHandles(), liveHandlesAfterExport);
    EXPECT_EQ(Win32StandInLiveGlobalBlocks(), blocksBefore);

    // The second run uses the same host without another StartHost, so anything the stopped run
    // left in its state would show here. The fault must be off by then.
    disarm();
    EXPECT_EQ(host->RunExport(), noErr);
    // Starting from the earlier listing and changing one entry also checks that the second run
    // leaves no extra file.
    auto filesAfter = filesBefore;
    filesAfter[std::filesystem::path(outputPath).filename().string()] = ExpectedText(kRows, kColumns, 1, samples);
    EXPECT_EQ(exporttest::FilesIn(scratch.Path()), filesAfter);
    EXPECT_EQ(host->Record().dirty, FALSE);
    EXPECT_EQ(host->LiveHandles(), liveHandlesAfterExport);
  }

  void SetUp() override {
    HostFixture::SetUp();
    // The bare name photo.psd resolves against the current folder, so that folder has to be the
    // scratch folder for FilesIn to see the output.
    savedFolder = std::filesystem::current_path();
    std::filesystem::current_path(scratch.Path());
    const size_t length = GetParam();
    if (length == 9) {
      documentPath = "photo.psd";
    } else {
      // Pads the name so that the path has exactly the wanted length: with a folder of 20
      // characters, 240 takes 216 letters and 4 for the extension. The folder must be shorter than
      // the length less 4, or the unsigned subtraction wraps. Swapping .psd for .txt keeps the
      // length.
      documentPath = scratch.Folder() + std::string(length - scratch.Folder().size() - 4, 'n') + ".psd";
    }
    outputPath = documentPath.substr(0, documentPath.size() - 4) + ".txt";
    ASSERT_EQ(outputPath.size(), length);
    samples = PatternSamples(kRows, kColumns, 1);
    StartHost();
    ASSERT_EQ(host->RunExport(), noErr);
    liveHandlesAfterExport = host->LiveHandles();
  }
  void TearDown() override {
    // The current folder moves back before the scratch folder is removed, as Windows does not
    // delete a process's current folder.
    std::filesystem::current_path(savedFolder);
    HostFixture::TearDown();
  }

  std::vector<uint8_t> samples;
  std::string documentPath, outputPath;
  std::filesystem::path savedFolder;
  size_t liveHandlesAfterExport = 0;
};

// The lengths also vary the temporary file's name: 9 leaves room for the target's name in it,
// while at 254 that form would pass 259 characters and the short one is used.
INSTANTIATE_TEST_SUITE_P(PathLengths, BandExportStops, ::testing::Values(size_t(9), size_t(240), size_t(254)),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           return "Path" + std::to_string(param.param);
                         });

TEST_P(BandExportStops, AbortAtEveryQuestionKeepsTheOldTextAndThePath) {
  // There is one question before each band request and one after each row's conversion, 8 in all.
  // Questions 1, 4 and 7 come before a request; 2, 3, 5, 6 and 8 follow a row.
  for (int k = 1; k <= kRows + kBands; ++k)
    ExpectStop(
        "abort at question " + std::to_string(k), userCanceledErr, [&] { host->AbortAt(k); },
        [&] { host->AbortAt(0); });
}

TEST_P(BandExportStops, FailedBandRequestPassesItsCodeOn) {
  for (int b = 1; b <= kBands; ++b)
    ExpectStop(
        "advanceState fails at band " + std::to_string(b), -9876,
        [&] {
          // The host's own code must come back from RunExport unchanged. Setting the band to 0 is
          // enough to disarm it, whatever code stays behind.
          host->Bands().failAdvanceAtBand = b;
          host->Bands().failAdvanceCode = -9876;
        },
        [&] { host->Bands().failAdvanceAtBand = 0; });
}

// A host that answers 0 without a band, or with rows closer than a row: the
// module reads nothing of it and stops with -30200.
TEST_P(BandExportStops, BandThatCannotBeReadStopsWithBadParameters) {
  for (int b = 1; b <= kBands; ++b) {
    ExpectStop(
        "no data at band " + std::to_string(b), exportBadParameters, [&] { host->Bands().nullDataAtBand = b; },
        [&] { host->Bands().nullDataAtBand = 0; });
    // The last band has one row, whose stride does not matter.
    if (b == kBands) continue;
    ExpectStop(
        "rows too close at band " + std::to_string(b), exportBadParameters,
        [&] { host->Bands().shortRowBytesAtBand = b; }, [&] { host->Bands().shortRowBytesAtBand = 0; });
  }
}

TEST_P(BandExportStops, FailedOrShortWriteOfAnyRowIsAWriteError) {
  GLYPHMILL_SKIP_ON_WINDOWS("the fault comes from the Win32 stand-in's hooks");
  // Each row is one write, so the number of the write is the number of the row. A short write
  // tests the byte count, since the call itself need not report failure.
  for (int row = 1; row <= kRows; ++row) {
    // The hooks are global and not part of the host, so a new host does not clear them; assigning
    // an empty set does.
    ExpectStop(
        "write fails at row " + std::to_string(row), writErr, [&] { Win32StandInFaultHooks().failWriteAt = row; },
        [] { Win32StandInFaultHooks() = {}; });
    ExpectStop(
        "write comes up short at row " + std::to_string(row), writErr,
        [&] { Win32StandInFaultHooks().shortWriteAt = row; }, [] { Win32StandInFaultHooks() = {}; });
  }
}

TEST_P(BandExportStops, FailedCloseIsAWriteError) {
  GLYPHMILL_SKIP_ON_WINDOWS("the fault comes from the Win32 stand-in's hooks");
  // By this point all rows have been written, yet a failed close must still keep the old text from
  // being replaced.
  ExpectStop(
      "close fails", writErr, [] { Win32StandInFaultHooks().failCloseAt = 1; }, [] { Win32StandInFaultHooks() = {}; });
}

// Another program opens the old text while the export runs: the replace at
// the end is refused with -23, and the old text stays.
TEST_P(BandExportStops, TargetOpenedMeanwhileIsKeptByTheReplace) {
  // Declared outside the lambdas because the hook sets it during the export and a later step
  // closes it.
  HANDLE other = INVALID_HANDLE_VALUE;
  ExpectStop(
      "opened at the second question", openErr,
      [&] {
        // The hook outlives this lambda, so it carries its own copy of the counter; a reference
        // would dangle once the arranging step returned. The copy changes between calls, hence
        // mutable.
        int questions = 0;
        host->abortHook = [&, questions]() mutable {
          if (++questions == 2)
            other = CreateFileA(outputPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
          return false;
        };
      },
      [&] { host->abortHook = nullptr; },
      [&] {
        // Windows lets no one read a file held open without sharing.
        EXPECT_NE(other, INVALID_HANDLE_VALUE);
        // Closed before ExpectStop reads the folder and before the second export, which has to
        // replace this same file.
        CloseHandle(other);
      });
}

TEST_P(BandExportStops, MissingBandCallbackWarnsOnceAndStopsQuietly) {
#if defined(_WIN32)
  // The warning is the real message box: the watcher finds and closes it.
  if (!winetest::HasDisplay()) GTEST_SKIP() << "no DISPLAY: the message box needs one (scripts/test.sh starts Xvfb)";
  std::unique_ptr<winetest::DialogDriver> watcher;
  ExpectStop(
      "no advanceState", userCanceledErr,
      [&] {
        // Started before the export, because a message box blocks its caller until something
        // closes it.
        watcher = std::make_unique<winetest::DialogDriver>(winetest::DialogKind::MessageBox, winetest::DialogAnswer{});
        host->Bands().advanceStatePresent = false;
      },
      [&] {
        // These checks sit in the disarm step, which runs between the two exports, so they see the
        // stopped run alone.
        EXPECT_TRUE(watcher->Finish().found);
        EXPECT_EQ(host->BandsServed(), 0);
        host->Bands().advanceStatePresent = true;
      });
#else
  ExpectStop(
      "no advanceState", userCanceledErr,
      [&] {
        // Cleared so that the count of 1 covers this run only.
        ui->messageBoxes.clear();
        host->Bands().advanceStatePresent = false;
      },
      [&] {
        EXPECT_EQ(ui->messageBoxes.size(), 1u);
        EXPECT_EQ(host->BandsServed(), 0);
        host->Bands().advanceStatePresent = true;
      });
#endif
}

// The band export on its own, for records that the host library never makes.
int abortQuestions = 0;
// The record takes a plain function pointer, which cannot carry captured state, so the count lives
// in a global that each case resets.
Boolean CountingAbort() {
  ++abortQuestions;
  return FALSE;
}

// The row count is judged first: 0 rows with 0 columns and 0 planes is finished work, while 3 rows
// with 0 columns is refused. Either way the decision falls before the first abort question.
TEST(BandExportRecord, RowsWithoutColumnsOrPlanesAreRefusedAndNoRowsAreDone) {
  const struct {
    int16_t rows, columns, planes;
    bool finished;
    int16_t code;
  } cases[] = {
      {3, 0, 1, false, exportBadParameters},
      {3, -4, 1, false, exportBadParameters},
      {3, 2, 0, false, exportBadParameters},
      {3, 2, -1, false, exportBadParameters},
      {0, 0, 0, true, noErr},
      {-2, 5, 1, true, noErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.columns << " columns, " << c.planes << " planes");
    ExportRecord record{};
    record.abortProc = &CountingAbort;
    record.maxData = 1000;
    record.imageSize.v = c.rows;
    record.imageSize.h = c.columns;
    record.planes = c.planes;
    int16_t result = noErr;
    ExportState state{};
    state.resultPtr = &result;
    state.hostRecord = &record;
    abortQuestions = 0;
    EXPECT_EQ(ExportBands(&state), c.finished);
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(abortQuestions, 0);
  }
}

}  // namespace
