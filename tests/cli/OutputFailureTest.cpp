// Why the module could not replace or create a text file: each reason is
// told only where looking at the target shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "FailureMessages.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using glyphmill::cli::OutputFailureReason;

namespace {

struct ReasonCase {
  std::string name;
  // Sets the scene in `folder` and returns the target, relative to it.
  std::function<std::string(const std::string& folder)> make;
  std::string reason;             // part of the reason; empty: nothing to tell
  bool needsPermissions = false;  // folder permissions do not bind root
};

std::ostream& operator<<(std::ostream& os, const ReasonCase& c) { return os << c.name; }

class OutputFailure : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(OutputFailure, TellsOnlyTheReasonItFound) {
  const ReasonCase& c = GetParam();
  if (c.needsPermissions && geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test_support::ScratchFolder dir("glyphmill-output-failure");
  const std::string target = c.make(dir.Folder());
  const std::string reason = OutputFailureReason(target);
  if (c.reason.empty())
    EXPECT_EQ(reason, "");
  else
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  std::error_code ec;
  fs::permissions(dir.Path() / "locked", fs::perms::owner_all, ec);
}

const ReasonCase kReasons[] = {
    {"missing_folder", [](const std::string& d) { return d + "gone/a.txt"; }, "gone/ does not exist"},
    {"folder_is_a_file",
     [](const std::string& d) {
       test_support::WriteFileBytes(d + "rgb.png", "x");
       return d + "rgb.png/a.txt";
     },
     "rgb.png is not a folder"},
    {"read_only_old_file",
     [](const std::string& d) {
       test_support::WriteFileBytes(d + "a.txt", "old");
       fs::permissions(d + "a.txt", fs::perms::owner_read | fs::perms::group_read);
       return d + "a.txt";
     },
     "the old file is read-only"},
    {"symbolic_link",
     [](const std::string& d) {
       fs::create_symlink("elsewhere.txt", d + "a.txt");
       return d + "a.txt";
     },
     "it is a symbolic link, and the module writes only regular files"},
    {"not_a_regular_file",
     [](const std::string& d) {
       fs::create_directory(d + "a.txt");
       return d + "a.txt";
     },
     "it is not a regular file"},
    {"read_only_folder",
     [](const std::string& d) {
       fs::create_directory(d + "locked");
       fs::permissions(d + "locked", fs::perms::owner_read | fs::perms::owner_exec);
       return d + "locked/a.txt";
     },
     "is not writable", true},
    {"nothing_wrong",
     [](const std::string& d) {
       test_support::WriteFileBytes(d + "a.txt", "old");
       return d + "a.txt";
     },
     ""},
    {"nothing_there", [](const std::string& d) { return d + "a.txt"; }, ""},
};

INSTANTIATE_TEST_SUITE_P(Targets, OutputFailure, ::testing::ValuesIn(kReasons),
                         [](const auto& testCase) { return testCase.param.name; });

// The module's file calls hold a lock on every file they have open; a
// delete that meets one fails.
TEST(OutputFailureReason, AFileHeldOpenIsToldOnlyWhileItIsHeld) {
  test_support::ScratchFolder dir("glyphmill-output-failure");
  const std::string target = dir / "held.txt";
  test_support::WriteFileBytes(target, "old");
  for (const int lock : {LOCK_SH, LOCK_EX}) {
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, lock), 0);
    EXPECT_EQ(OutputFailureReason(target), "another program holds it open") << lock;
    close(fd);
  }
  EXPECT_EQ(OutputFailureReason(target), "");
}

}  // namespace
