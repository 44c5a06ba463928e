// The command never loses a text it was to replace, nor an input: a failed
// re-export keeps the old text and says so, and a link named like the
// target that appears during the run leaves the input it points to whole.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

TEST(KeepOldText, AReExportThatFailsMidwayKeepsTheOldTextAndSaysSo) {
  TempFolder dir;
  // 30000 rows of which the last third is missing: the module has written
  // thousands of lines when the reader fails.
  ASSERT_TRUE(WritePng(dir / "tall.png", Pixels{1000, 30000, 1, std::vector<uint16_t>(30000000, 9)}, PngKind::Gray));
  const std::string bytes = ReadFile(dir / "tall.png");
  WriteFileBytes(dir / "tall.png", bytes.substr(0, bytes.size() * 2 / 3));
  const std::string old = "the text of an earlier export\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tall.png", "--force"}, std::vector<std::string>{"tall.png", "-o", "tall.txt"}}) {
    SCOPED_TRACE(args.back());
    WriteFileBytes(dir / "tall.txt", old);
    const RunResult r = RunGlyphmill(args, dir.Path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tall.png: the image could not be read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the text already at tall.txt was kept"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "tall.txt"), old);
    EXPECT_EQ(test_support::FolderContents(dir.Path()).size(), 2u) << "nothing beside the image and its old text";
  }
}

// The check that the text is not an input runs when the run is planned; a
// hard link to the input named like the target may appear after it. The
// text then replaces the link's name, and the input's bytes stay.
TEST(KeepOldText, ALinkToTheInputAppearingAtTheTargetNeverChangesTheInput) {
  TempFolder dir;
  const Pixels pixels = Pattern(64, 48, 1);
  ASSERT_TRUE(WritePng(dir / "in.png", pixels, PngKind::Gray));
  const std::string input = ReadFile(dir / "in.png");
  const std::string in = dir / "in.png", out = dir / "out.txt";
  std::atomic<bool> done{false};
  std::thread linker([&] {
    while (!done) {
      (void)!link(in.c_str(), out.c_str());
      std::this_thread::yield();
      (void)!unlink(out.c_str());
    }
  });
  int exported = 0;
  for (int run = 0; run < 300 && ReadFile(dir / "in.png") == input; ++run) {
    const RunResult r = RunGlyphmill({"-q", "in.png", "-o", "out.txt"}, dir.Path());
    exported += r.status == 0;
  }
  done = true;
  linker.join();
  EXPECT_EQ(ReadFile(dir / "in.png"), input) << "the input changed";
  EXPECT_GT(exported, 0);
}

}  // namespace
