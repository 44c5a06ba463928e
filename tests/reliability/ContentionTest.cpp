// Exports that meet the world: another process exporting to the same path,
// read-only files and folders, a full disk, and a folder removed while the
// export runs. Each must end with a code that says what happened, keep the
// other export's file whole, leave no partial file and leak nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "ReliabilitySupport.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process and returns the result word it reports, or
// nullopt when the child died (a crash shows as that).
std::optional<int16_t> InChild(const std::function<int16_t()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const int16_t result = body();
    (void)!write(pipeFds[1], &result, sizeof result);
    _exit(0);
  }
  close(pipeFds[1]);
  int16_t result = 0;
  const ssize_t got = read(pipeFds[0], &result, sizeof result);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

// A one-byte signal through a pipe, so two processes can take turns.
class Turn {
 public:
  Turn() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Turn() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Give() { (void)!write(fds_[1], "x", 1); }
  bool Take() {
    char c = 0;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

using ContentionTest = ExportFixture;

// Two exports to one target hold nothing of it while they run: each writes
// its own temporary file, and the last replace wins with its text whole.
TEST_F(ContentionTest, SecondProcessExportingToTheSamePathSucceedsAndTheLastReplaceWins) {
  WriteFileBytes(OutputPath(), "old");
  Turn firstIsWriting, secondIsDone;
  pid_t first = fork();
  if (first == 0) {
    // The first export pauses after its first row, with its file open.
    gmhost::Host& h = *host;
    int questions = 0;
    h.abortHook = [&] {
      if (++questions == 2) {
        firstIsWriting.Give();
        secondIsDone.Take();
      }
      return false;
    };
    _exit(h.RunExport() == noErr ? 0 : 1);
  }
  ASSERT_TRUE(firstIsWriting.Take());
  EXPECT_EQ(ReadFileBytes(OutputPath()), std::optional<std::string>("old"));

  // The second export, in this process, of another image to the same path.
  auto second = std::make_unique<gmhost::Host>(&PluginMain);
  second->SetDocument(plugInModeGrayScale,
                      std::make_shared<gmhost::MemoryImage>(2, 2, 1, std::vector<uint8_t>{0, 0, 0, 0}),
                      scratch.Folder() + "photo.psd");
  second->SetPlayback(nullptr, plugInDialogDontDisplay);
  EXPECT_EQ(second->RunExport(), noErr);
  EXPECT_EQ(ReadFileBytes(OutputPath()), std::optional<std::string>("@@\n@@\n"));
  secondIsDone.Give();

  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the first export failed";
  EXPECT_EQ(FolderContents(scratch.Path()), (std::map<std::string, std::string>{{OutputPath(), ExpectedText()}}));
}

// Two processes re-exporting two images onto one target as fast as they can:
// each export ends whole (or, when its check or replace meets the other's,
// with -23), and the target always holds one of the two texts whole, never a
// mix or a part of one.
TEST_F(ContentionTest, ExportsRacingOntoOneTargetLeaveOneOfTheTextsWhole) {
  constexpr int kExports = 40;
  const std::vector<uint8_t> dark(geometry::kRows * geometry::kColumns * geometry::kPlanes, 0);
  const std::string darkText = [&] {
    std::string text;
    for (int row = 0; row < geometry::kRows; ++row)
      text += std::string(geometry::kColumns * geometry::kPlanes, '@') + "\n";
    return text;
  }();
  ASSERT_EQ(host->RunExport(), noErr);
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      gmhost::Host h(&PluginMain);
      std::vector<uint8_t> samples =
          i == 0 ? dark : PatternSamples(geometry::kRows, geometry::kColumns, geometry::kPlanes);
      h.SetDocument(plugInModeRGBColor,
                    std::make_shared<gmhost::MemoryImage>(geometry::kRows, geometry::kColumns, geometry::kPlanes,
                                                          std::move(samples)),
                    scratch.Folder() + "photo.psd");
      h.SetPlayback(nullptr, plugInDialogDontDisplay);
      // A check or replace that meets the other's is -23, often in so tight
      // a race: either code is fine, a text that is not whole is not.
      for (int e = 0; e < kExports; ++e) {
        const int16_t code = h.RunExport();
        if (code != noErr && code != openErr) _exit(2);
        const std::optional<std::string> text = ReadFileBytes(OutputPath());
        if (!text || (*text != darkText && *text != ExpectedText())) _exit(3);
      }
      _exit(0);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "an export process crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a code other than 0 or -23; 3: a text not whole";
  }
  const auto files = FolderContents(scratch.Path());
  ASSERT_EQ(files.size(), 1u) << "a temporary file was left";
  EXPECT_TRUE(files.begin()->second == darkText || files.begin()->second == ExpectedText());
}

TEST_F(ContentionTest, ReadOnlyOldFileIsKeptAndTheExportGetsOpenErr) {
  WriteFileBytes(OutputPath(), "keep me");
  fs::permissions(OutputPath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(host->RunExport(), openErr);
  EXPECT_EQ(ReadFileBytes(OutputPath()), std::optional<std::string>("keep me"));
  EXPECT_EQ(host->Record().dirty, TRUE);
}

// A read-only folder stops only a process without the right to ignore it, so
// the export runs as an unprivileged user when the tests run as root.
TEST_F(ContentionTest, ReadOnlyFolderGetsOpenErrAndKeepsItsFiles) {
  const fs::path folder = scratch.Path() / "locked";
  fs::create_directory(folder);
  WriteFileBytes(folder / "old.txt", "old");
  host->SetDocument(plugInModeGrayScale,
                    std::make_shared<gmhost::MemoryImage>(2, 2, 1, std::vector<uint8_t>{10, 20, 30, 40}),
                    (folder / "old.psd").string());
  fs::permissions(scratch.Path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  const auto before = FolderContents(folder);

  const std::optional<int16_t> result = InChild([&]() -> int16_t {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;  // reported as "could not drop"
    return host->RunExport();
  });
  ASSERT_TRUE(result.has_value()) << "the export crashed";
  if (*result == 1) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(*result, openErr);
  EXPECT_EQ(FolderContents(folder), before);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(ContentionTest, FullDiskGetsWriteErrAndLeavesNoPartialFile) {
  WriteFileBytes(scratch.Path() / "other.txt", "other");
  const std::optional<int16_t> result = InChild([&]() -> int16_t {
    // The file may grow to 50 bytes: the third line does not fit.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 50;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    return host->RunExport();
  });
  ASSERT_TRUE(result.has_value()) << "the export crashed";
  EXPECT_EQ(*result, writErr);
  EXPECT_FALSE(fs::exists(OutputPath())) << "a partial file was left";
  EXPECT_EQ(ReadFileBytes(scratch.Path() / "other.txt"), std::optional<std::string>("other"));
}

TEST_F(ContentionTest, FolderRemovedWhileExportingIsReportedAndTheNextExportWorks) {
  const fs::path folder = scratch.Path() / "out";
  fs::create_directory(folder);
  host->SetDocument(
      plugInModeRGBColor,
      std::make_shared<gmhost::MemoryImage>(geometry::kRows, geometry::kColumns, geometry::kPlanes,
                                            PatternSamples(geometry::kRows, geometry::kColumns, geometry::kPlanes)),
      (folder / "photo.psd").string());
  int questions = 0;
  host->abortHook = [&] {
    if (++questions == 3) fs::remove_all(folder);
    return false;
  };
  const int16_t result = host->RunExport();
  EXPECT_NE(result, noErr) << "the export reported success, but its file is gone with its folder";
  EXPECT_FALSE(fs::exists(folder / "photo.txt"));
  EXPECT_EQ(host->LiveHandles(), HandlesTheModuleMayHold());

  host->abortHook = nullptr;
  fs::create_directory(folder);
  EXPECT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(ReadFileBytes(folder / "photo.txt"), ExpectedText());
}

}  // namespace
}  // namespace reliability
