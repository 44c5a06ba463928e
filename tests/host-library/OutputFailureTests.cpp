// Why the module could not replace or create a text file, as the command and
// the GIMP plug-in tell it: each reason is told only where looking at the
// target shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "gmhost/OutputFailure.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using gmhost::OutputFailureReason;

namespace {

struct ReasonCase {
  std::string name;
  // Sets the scene in `folder` and returns the target, relative to it.
  std::function<std::string(const std::string& folder)> make;
  std::string reason;             // part of the reason; empty: nothing to tell
  bool needsPermissions = false;  // folder permissions do not bind root
};

std::ostream& operator<<(std::ostream& os, const ReasonCase& c) { return os << c.name; }

// The reason as an unprivileged user sees it (root writes into read-only
// folders): worked out in a child that runs as nobody. Nothing when the
// child cannot become nobody.
std::optional<std::string> ReasonAsNobody(const std::string& target) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const std::string reason = OutputFailureReason(target);
    _exit(write(pipeFds[1], reason.data(), reason.size()) == ssize_t(reason.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string reason;
  char buffer[512];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, size_t(got));
  close(pipeFds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return reason;
}

class OutputFailure : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(OutputFailure, TellsOnlyTheReasonItFound) {
  const ReasonCase& c = GetParam();
  test_support::ScratchFolder dir("glyphmill-output-failure");
  const std::string target = c.make(dir.Folder());
  std::string reason;
  if (c.needsPermissions && geteuid() == 0) {
    // nobody passes through the scratch folder.
    fs::permissions(dir.Path(), fs::perms::others_exec, fs::perm_options::add);
    const std::optional<std::string> seen = ReasonAsNobody(target);
    if (!seen) GTEST_SKIP() << "root writes into read-only folders, and cannot run as nobody here";
    reason = *seen;
  } else {
    reason = OutputFailureReason(target);
  }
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
    {"path_too_long_for_the_temporary_file",
     [](const std::string& d) {
       const std::string deep = d + std::string(120, 'a') + "/" + std::string(120, 'b');
       fs::create_directories(deep);
       return deep + "/a.txt";
     },
     "the path leaves no room for the temporary file"},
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
    {"folder_where_the_file_should_be",
     [](const std::string& d) {
       fs::create_directory(d + "a.txt");
       return d + "a.txt";
     },
     "it is not a regular file"},
    {"read_only_folder",
     [](const std::string& d) {
       fs::create_directory(d + "locked");
       fs::permissions(d + "locked",
                       fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
       return d + "locked/a.txt";
     },
     "locked/ is not writable", true},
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

// The folder is named as the module splits the path, which the reasons
// quote.
TEST(OutputFailureReason, TheTargetsFolderIsSplitAsTheModuleSplitsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "."},       {"texts/a.txt", "texts/"},   {"/a.txt", "/"},
      {"C:a.txt", "C:"},    {"C:\\t\\a.txt", "C:\\t\\"}, {"d/e\\a.txt", "d/e\\"},
      {"texts/", "texts/"},
  };
  for (const auto& [target, folder] : cases) EXPECT_EQ(gmhost::TargetFolder(target), folder) << target;
}

}  // namespace
