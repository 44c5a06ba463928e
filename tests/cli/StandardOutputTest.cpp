// -o - in this process, with the real module: the order in which the text
// reaches standard output against the band requests, and how much of it the
// private folder holds at any time. Standard output is a file of the test's
// for the time of an export.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ExportJob.h"
#include "Options.h"
#include "OutputPlan.h"
#include "TestImages.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using namespace glyphmill::cli;

namespace {

// The module lowers the host's maxData to this at prepare (plugin/Handlers.h).
constexpr off_t kModuleMaxData = 512 * 1024;

// Standard output and TMPDIR pointed into a scratch folder while it lives.
class RedirectedRun {
 public:
  explicit RedirectedRun(const test_support::ScratchFolder& dir) : out_(dir / "stdout.txt"), tmp_(dir / "tmp") {
    fs::create_directory(tmp_);
    const char* before = std::getenv("TMPDIR");
    if (before) tmpdirBefore_ = before;
    setenv("TMPDIR", tmp_.c_str(), 1);
    std::fflush(stdout);
    savedStdout_ = dup(STDOUT_FILENO);
    const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~RedirectedRun() {
    std::fflush(stdout);
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    if (tmpdirBefore_)
      setenv("TMPDIR", tmpdirBefore_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  RedirectedRun(const RedirectedRun&) = delete;
  RedirectedRun& operator=(const RedirectedRun&) = delete;

  off_t StandardOutputSize() const {
    struct stat info {};
    return stat(out_.c_str(), &info) == 0 ? info.st_size : -1;
  }
  const std::string& StandardOutputPath() const { return out_; }
  const std::string& Tmp() const { return tmp_; }

  // The files in the private folders under TMPDIR.
  std::vector<fs::path> PrivateFiles() const {
    std::vector<fs::path> files;
    for (const auto& folder : fs::directory_iterator(tmp_))
      for (const auto& file : fs::directory_iterator(folder.path())) files.push_back(file.path());
    return files;
  }

 private:
  std::string out_, tmp_;
  std::optional<std::string> tmpdirBefore_;
  int savedStdout_ = -1;
};

class StandardOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module = LoadCheckedModule(GLYPHMILL_MODULE_PATH, error);
    ASSERT_TRUE(module) << error;
  }

  std::vector<PlannedExport> Plan(const std::string& image) {
    CliOptions options;
    options.inputs = {image};
    options.output = "-";
    std::vector<PlannedExport> plans;
    std::string error;
    EXPECT_TRUE(PlanExports(options, std::nullopt, plans, error)) << error;
    return plans;
  }

  test_support::ScratchFolder dir{"glyphmill-stdout-test"};
  std::unique_ptr<ModuleHandle> module;
};

// What was seen at one band request or progress report.
struct Sighting {
  ExportEvent event;
  off_t sent;           // bytes on standard output
  off_t privateBytes;   // bytes the private file takes on disk
  off_t privateLength;  // the private file's length: what the module wrote
};

// A text of four bands and more (1024 columns: 512 rows a band, 2000 rows),
// twice the text the private file may hold waiting.
TEST_F(StandardOutput, TheTextGoesOutAsItIsWrittenAndTheFolderHoldsLittleOfIt) {
  const cli_test::Pixels image = cli_test::Pattern(1024, 2000, 1);
  ASSERT_TRUE(cli_test::WritePng(dir / "wide.png", image, cli_test::PngKind::Gray));
  const std::string reference = cli_test::ReferenceText(image);
  const std::vector<PlannedExport> plans = Plan(dir / "wide.png");
  ASSERT_EQ(plans.size(), 1u);

  std::vector<Sighting> seen;
  ExportResult result;
  {
    RedirectedRun run(dir);
    ExportSettings settings;
    settings.watch = [&](ExportEvent event) {
      Sighting s{event, run.StandardOutputSize(), -1, -1};
      const std::vector<fs::path> files = run.PrivateFiles();
      if (files.size() == 1) {
        struct stat info {};
        if (stat(files[0].c_str(), &info) == 0) {
          s.privateBytes = off_t(info.st_blocks) * 512;
          s.privateLength = info.st_size;
        }
      }
      seen.push_back(s);
    };
    result = RunExport(*module, plans[0], settings);
    EXPECT_TRUE(fs::is_empty(run.Tmp()));
  }
  ASSERT_EQ(result.outcome, Outcome::Exported) << result.message;
  EXPECT_EQ(test_support::ReadFile(dir / "stdout.txt"), reference);

  // The first line is out before the second band is asked for; what is out
  // then is the text's beginning, in whole lines.
  std::vector<Sighting> bands;
  for (const Sighting& s : seen)
    if (s.event == ExportEvent::BandRequest) bands.push_back(s);
  ASSERT_GE(bands.size(), 4u);
  EXPECT_EQ(bands[0].sent, 0);
  EXPECT_GE(bands[1].sent, 1025);
  EXPECT_EQ(bands[1].sent % 1025, 0);
  EXPECT_EQ(bands[1].sent, bands[1].privateLength) << "all that was written is out before the next band";

  // Never more than 2 x maxData of text waits in the private file; the
  // file's length shows the module wrote far more than that through it.
  off_t longest = 0;
  for (const Sighting& s : seen) {
    ASSERT_GE(s.privateBytes, 0) << "the private folder holds one file during the export";
    EXPECT_LE(s.privateBytes, 2 * kModuleMaxData);
    EXPECT_LE(s.privateLength - s.sent, 2 * kModuleMaxData);
    longest = std::max(longest, s.privateLength);
  }
  EXPECT_GT(longest, 2 * kModuleMaxData);
  EXPECT_EQ(result.lines, 2000);
}

// A text shorter than what the relay waits for at a progress report goes
// out whole after start.
TEST_F(StandardOutput, ShortTextsGoOutWhole) {
  const cli_test::Pixels image = cli_test::Pattern(5, 1, 1);
  ASSERT_TRUE(cli_test::WritePng(dir / "one.png", image, cli_test::PngKind::Gray));
  ExportResult result;
  {
    RedirectedRun run(dir);
    result = RunExport(*module, Plan(dir / "one.png")[0], ExportSettings{});
    EXPECT_TRUE(fs::is_empty(run.Tmp()));
  }
  ASSERT_EQ(result.outcome, Outcome::Exported) << result.message;
  EXPECT_EQ(test_support::ReadFile(dir / "stdout.txt"), cli_test::ReferenceText(image));
}

}  // namespace
