// The second Ctrl-C, in a child of this process with the real module and the
// command's signal handling: it ends the program at once while the text is
// unfinished, and lets a run whose text is in place end as an export does.
// The signals are raised from the export's own events, so that each comes
// exactly where it is meant to, every time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportJob.h"
#include "Options.h"
#include "OutputPlan.h"
#include "StopSignals.h"
#include "TestImages.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using namespace glyphmill::cli;

namespace {

struct SecondCtrlCCase {
  std::string name;
  bool toStandardOutput;
  ExportEvent first;  // where the first Ctrl-C comes; the others come at Ended
  int presses;        // Ctrl-C in all
  bool endsWithZero;  // else killed by SIGINT
  bool newText;       // the export's text is at the target, else the old one
};

std::ostream& operator<<(std::ostream& os, const SecondCtrlCCase& c) { return os << c.name; }

const SecondCtrlCCase kCases[] = {
    // The module has renamed its text onto the target when its last call
    // returns: both Ctrl-C come after that, before the host has looked.
    {"AfterTheTextIsInPlace", false, ExportEvent::Ended, 2, true, true},
    // A third insists all the same.
    {"AThirdAfterTheTextIsInPlace", false, ExportEvent::Ended, 3, false, true},
    // The first Ctrl-C stopped the export: the old text stays.
    {"AfterTheExportStopped", false, ExportEvent::Progress, 2, false, false},
    // The text of -o - is whole in the private folder, but not yet on
    // standard output: the run ends at once, and the folder goes.
    {"BeforeTheTextWentToStandardOutput", true, ExportEvent::Ended, 2, false, false},
};

class SecondCtrlC : public ::testing::TestWithParam<SecondCtrlCCase> {
 protected:
  void SetUp() override {
    std::string error;
    module = LoadCheckedModule(GLYPHMILL_MODULE_PATH, error);
    ASSERT_TRUE(module) << error;
    fs::create_directory(dir / "tmp");
    ASSERT_TRUE(cli_test::WritePng(dir / "photo.png", image, cli_test::PngKind::Gray));
    test_support::WriteFileBytes(dir / "photo.txt", kOldText);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // In the child: exports with the command's handlers, raising SIGINT at the
  // case's events; 0 when the text was exported and is in place.
  int ExportWithCtrlC(const SecondCtrlCCase& c) {
    CliOptions options;
    options.inputs = {dir / "photo.png"};
    options.output = c.toStandardOutput ? "-" : dir / "photo.txt";
    std::vector<PlannedExport> plans;
    std::string error;
    if (!PlanExports(options, std::nullopt, plans, error) || plans.size() != 1) return 2;
    if (c.toStandardOutput) {
      const int out = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, STDOUT_FILENO);
    }
    InstallInterruptHandler();
    ExportSettings settings;
    int raised = 0;
    settings.watch = [&](ExportEvent event) {
      if (raised == 0 && event == c.first) {
        ++raised;
        std::raise(SIGINT);
      }
      while (raised > 0 && raised < c.presses && event == ExportEvent::Ended) {
        ++raised;
        std::raise(SIGINT);
      }
    };
    const ExportResult result = RunExport(*module, plans[0], settings);
    if (result.outcome != Outcome::Exported || raised != c.presses) return 3;
    return test_support::ReadFile(dir / "photo.txt") == cli_test::ReferenceText(image) ? 0 : 4;
  }

  static constexpr const char* kOldText = "the text of an earlier export\n";
  test_support::ScratchFolder dir{"glyphmill-stop-test"};
  const cli_test::Pixels image = cli_test::Pattern(40, 30, 1);
  std::unique_ptr<ModuleHandle> module;
};

TEST_P(SecondCtrlC, EndsTheRunAsWhatHappenedToTheTextSays) {
  const SecondCtrlCCase& c = GetParam();
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  if (c.endsWithZero)
    EXPECT_EXIT(std::_Exit(ExportWithCtrlC(c)), ::testing::ExitedWithCode(0), "");
  else
    EXPECT_EXIT(std::_Exit(ExportWithCtrlC(c)), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(test_support::ReadFile(dir / "photo.txt"), c.newText ? cli_test::ReferenceText(image) : kOldText);
  // Nothing is left beside the text, nor in TMPDIR.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.Path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"photo.png", "photo.txt", "tmp"};
  if (c.toStandardOutput) expected.push_back("stdout.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondCtrlC, ::testing::ValuesIn(kCases),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
