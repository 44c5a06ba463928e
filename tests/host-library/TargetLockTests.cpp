// The lock a host holds around an export so that exports onto one target
// take turns: exclusion between processes, a wait that a stop ends, nothing
// left beside the target, and lock files that are not the lock's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmhost/TargetLock.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(TargetLock, TheLockFileIsBesideTheTargetAndFitsTheFileSystem) {
  EXPECT_EQ(gmhost::TargetLockPath("/pics/art.txt"), "/pics/.art.txt.glyphmill-lock");
  EXPECT_EQ(gmhost::TargetLockPath("art.txt"), ".art.txt.glyphmill-lock");
  // A name that leaves no room for the suffix: a hash of it, the same for every export.
  const std::string longName = "/tmp/" + std::string(250, 'a') + ".txt";
  const std::string lock = gmhost::TargetLockPath(longName);
  EXPECT_EQ(lock.rfind("/tmp/.glyphmill-lock-", 0), 0u) << lock;
  EXPECT_EQ(lock.size(), std::string("/tmp/.glyphmill-lock-").size() + 16);
  EXPECT_EQ(gmhost::TargetLockPath(longName), lock);
  EXPECT_NE(gmhost::TargetLockPath("/tmp/" + std::string(250, 'b') + ".txt"), lock);
}

// Processes that take the lock in turn are never inside together: each
// makes a marker file that must not be there yet, and removes it again.
TEST(TargetLock, OneProcessAtATimeHoldsATargetAndNothingIsLeft) {
  test_support::ScratchFolder scratch("glyphmill-lock-test");
  const std::string target = scratch / "out.txt", inside = scratch / "inside";
  constexpr int kProcesses = 8, kTurns = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      for (int turn = 0; turn < kTurns; ++turn) {
        const gmhost::TargetLock lock(target);
        if (!lock.Held()) _exit(2);
        const int marker = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (marker < 0) _exit(3);
        close(marker);
        usleep(200);
        unlink(inside.c_str());
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the lock was not taken; 3: two processes held it at once";
  }
  EXPECT_TRUE(Names(scratch.Path()).empty());
}

// A wait for a held target ends without the lock once the stop is asked.
TEST(TargetLock, AStopEndsTheWait) {
  test_support::ScratchFolder scratch("glyphmill-lock-test");
  const std::string target = scratch / "out.txt";
  const gmhost::TargetLock holder(target);
  ASSERT_TRUE(holder.Held());
  int asked = 0;
  const gmhost::TargetLock waiter(target, [&asked] { return ++asked == 5; });
  EXPECT_FALSE(waiter.Held());
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(Names(scratch.Path()), std::vector<std::string>{".out.txt.glyphmill-lock"});
}

// What a killed holder left (an empty lock file) is taken over and removed;
// a file of that name that the lock did not make (it holds bytes) is used
// but kept; where no lock file can be made, nothing is held and nothing fails.
TEST(TargetLock, LeftoversAreTakenOverAndForeignFilesKept) {
  test_support::ScratchFolder scratch("glyphmill-lock-test");
  const std::string target = scratch / "out.txt";
  test_support::WriteFileBytes(gmhost::TargetLockPath(target), "");
  { EXPECT_TRUE(gmhost::TargetLock(target).Held()); }
  EXPECT_TRUE(Names(scratch.Path()).empty());

  test_support::WriteFileBytes(gmhost::TargetLockPath(target), "someone's notes");
  { EXPECT_TRUE(gmhost::TargetLock(target).Held()); }
  EXPECT_EQ(test_support::ReadFile(gmhost::TargetLockPath(target)), "someone's notes");
  fs::remove(gmhost::TargetLockPath(target));

  fs::create_symlink("elsewhere", gmhost::TargetLockPath(target));
  { EXPECT_FALSE(gmhost::TargetLock(target).Held()); }
  EXPECT_TRUE(fs::is_symlink(gmhost::TargetLockPath(target)));
  EXPECT_FALSE(fs::exists(scratch / "elsewhere"));
  EXPECT_FALSE(gmhost::TargetLock(scratch / "missing/out.txt").Held());
}

}  // namespace
