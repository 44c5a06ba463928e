// The parent's side of a parallel batch, driven through a stand-in worker
// (BatchTestWorker.cpp) whose inputs say what it should do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "Batch.h"
#include "ExportJob.h"
#include "ModuleTemporaryFiles.h"
#include "gmhost/TargetLock.h"
#include "tests/support/TestFiles.h"

using namespace glyphmill::cli;

namespace {

constexpr int kSegfault = 128 + 11;

class Batch : public ::testing::Test {
 protected:
  std::vector<int> Run(const std::vector<std::string>& inputs, int jobs) {
    return RunInWorkers(BATCH_TEST_WORKER, {log}, inputs, jobs);
  }
  // The worker that did each ok: input.
  std::map<std::string, std::string> Workers() {
    std::map<std::string, std::string> byName;
    std::istringstream lines(test_support::ReadFile(log));
    std::string pid, name;
    while (lines >> pid >> name) byName[name] = pid;
    return byName;
  }

  test_support::ScratchFolder dir{"glyphmill-batch-test"};
  std::string log = dir / "log";
};

// With more than one job the largest files go first; what has no size
// (standard input, a FIFO, a missing file) keeps its place, and equal sizes
// keep the order given.
TEST_F(Batch, TheLargestFilesAreHandedOutFirstAndUnsizedInputsKeepTheirPlaces) {
  const auto file = [&](const std::string& name, size_t size) {
    test_support::WriteFileBytes(dir / name, std::string(size, 'x'));
    return dir / name;
  };
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> inputs = {
      file("small", 10),  "-",  file("large", 3000), file("tie-a", 200), dir / "missing",
      file("tie-b", 200), fifo, file("mid", 1000)};
  // Places 0, 2, 3, 5 and 7 are sized: large, mid, tie-a, tie-b, small.
  EXPECT_EQ(HandOutOrder(inputs, 4), (std::vector<size_t>{2, 1, 7, 3, 4, 5, 6, 0}));
  EXPECT_EQ(HandOutOrder(inputs, 1), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(HandOutOrder({}, 4).empty());
}

TEST_F(Batch, StatusesComeBackInInputOrderFromAtMostJobsWorkers) {
  std::vector<std::string> inputs;
  std::vector<int> expected;
  for (int i = 0; i < 24; ++i) {
    const int status = i % 5 == 3 ? 1 : i % 7 == 5 ? 2 : 0;
    inputs.push_back(status == 0 ? "ok:" + std::to_string(i) : "status:" + std::to_string(status));
    expected.push_back(status);
  }
  for (int jobs : {1, 3, 64}) {
    std::remove(log.c_str());
    EXPECT_EQ(Run(inputs, jobs), expected) << jobs;
    std::set<std::string> pids;
    for (const auto& [name, pid] : Workers()) pids.insert(pid);
    EXPECT_EQ(Workers().size(), size_t(std::count(expected.begin(), expected.end(), 0)));
    EXPECT_LE(pids.size(), size_t(jobs)) << "each worker exports many images";
  }
}

TEST_F(Batch, AWorkerThatDiesCostsOnlyItsImageAndANewWorkerTakesTheRest) {
  for (int jobs : {1, 2}) {
    std::remove(log.c_str());
    EXPECT_EQ(Run({"ok:a", "crash", "ok:b", "ok:c", "crash", "ok:d"}, jobs),
              (std::vector<int>{0, kSegfault, 0, 0, kSegfault, 0}))
        << jobs;
    const auto workers = Workers();
    ASSERT_EQ(workers.size(), 4u);
    if (jobs == 1) {
      EXPECT_NE(workers.at("a"), workers.at("b"));
      EXPECT_NE(workers.at("c"), workers.at("d"));
    }
  }
}

// Each failed worker is often gone before its image is written to it; that
// write must cost the image, not end the batch with SIGPIPE. Many images make
// the race near certain; SIGPIPE keeps its default action here.
TEST_F(Batch, WithoutAWorkerProgramEveryImageGets127) {
  ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  const std::vector<std::string> inputs(64, "ok:a");
  for (int jobs : {1, 2, 8}) {
    EXPECT_EQ(RunInWorkers(dir / "missing", {}, inputs, jobs), std::vector<int>(inputs.size(), 127)) << jobs;
  }
}

// A stop signal reaching the parent alone (not the whole process group, as
// Ctrl-C on a terminal does): the busy worker is asked to stop, nothing new
// starts, and the run's status is 128 + the signal.
TEST_F(Batch, AStopHandsOutNoMoreImagesAndAsksTheBusyWorkerToStop) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // In a child process: the stop stays set for the rest of the process.
    auto stoppedBatch = [&] {
      std::signal(SIGHUP, SIG_DFL);  // as a terminal's program starts
      InstallInterruptHandler();
      const std::vector<int> statuses = Run({"ok:a", "interrupt:" + std::to_string(signal), "ok:b", "ok:c"}, 1);
      std::exit(statuses == std::vector<int>{0, 130, 130, 130} && Workers().size() == 1 ? StoppedExitStatus() : 1);
    };
    EXPECT_EXIT(stoppedBatch(), ::testing::ExitedWithCode(128 + signal), "") << signal;
  }
}

// A worker that dies of a signal leaves its text as it was: the parent
// removes the regular file that appeared at the planned path, or replaced
// the one there, and nothing else.
// A worker that dies mid-export leaves the module's temporary file beside
// its target: the parent removes that file and nothing else, so an earlier
// text, or the worker's own complete one, stays.
TEST_F(Batch, ACrashedWorkersUnfinishedTextIsRemovedAndNothingElse) {
  const std::string fresh = dir / "fresh.txt", reexported = dir / "reexported.txt", complete = dir / "complete.txt",
                    untouched = dir / "untouched.txt", folder = dir / "folder.txt", unplanned = dir / "unplanned.txt";
  for (const std::string& old : {reexported, complete, untouched}) test_support::WriteFileBytes(old, "old");
  const std::vector<int> statuses = RunInWorkers(BATCH_TEST_WORKER, {log},
                                                 {"partial:" + fresh, "partial:" + reexported, "complete:" + complete,
                                                  "crash", "folder:" + folder, "partial:" + unplanned},
                                                 2, {fresh, reexported, complete, untouched, folder, ""});
  EXPECT_EQ(statuses, std::vector<int>(6, kSegfault));
  std::map<std::string, std::string> expected = {{reexported, "old"}, {complete, "complete"}, {untouched, "old"}};
  // The worker of the unplanned output is not known by its target: its file stays.
  size_t unplannedFiles = 0;
  for (const auto& [path, bytes] : test_support::FolderContents(dir.Path())) {
    if (path.rfind(unplanned + ".glyphmill-", 0) == 0) {
      expected[path] = "partial";
      ++unplannedFiles;
    }
  }
  EXPECT_EQ(unplannedFiles, 1u);
  // So is the lock file of its turn; those of the planned targets are gone.
  expected[gmhost::TargetLockPath(unplanned)] = "";
  EXPECT_EQ(test_support::FolderContents(dir.Path()), expected);
  size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) folders += entry.is_directory();
  EXPECT_EQ(folders, 1u) << "the folder where a temporary file would go stays";
}

}  // namespace

namespace {

// What a second Ctrl-C removes as the program ends mid-export: the module's
// temporary files of this process for the target and the lock file of the
// target's turn it holds, never the target or another process's file; and the private folder of -o - with the text the
// module left in it, until the folder's owner disarms it.
TEST(SecondSignalCleanup, RemovesOnlyThisProcesssTemporaryFilesAndThePrivateFolder) {
  test_support::ScratchFolder dir("glyphmill-cleanup");
  const std::string target = dir / "photo.txt";
  const std::vector<std::string> ours = ModuleTemporaryPaths(target, static_cast<unsigned long>(getpid()));
  ASSERT_EQ(ours.size(), 32u);  // both forms, each tried 16 times
  test_support::WriteFileBytes(ours.front(), "partial");
  test_support::WriteFileBytes(ours.back(), "partial");
  const std::string another = ModuleTemporaryPaths(target, static_cast<unsigned long>(getpid()) + 1).front();
  test_support::WriteFileBytes(another, "another process's");
  test_support::WriteFileBytes(target, "old");

  const std::string lockFile = gmhost::TargetLockPath(target);
  test_support::WriteFileBytes(lockFile, "");
  ArmTemporaryFileRemoval(target, lockFile);
  RemoveTemporaryFilesNow();
  EXPECT_EQ(test_support::FolderContents(dir.Path()),
            (std::map<std::string, std::string>{{another, "another process's"}, {target, "old"}}));
  test_support::WriteFileBytes(ours.front(), "partial");
  DisarmTemporaryFileRemoval();
  RemoveTemporaryFilesNow();
  EXPECT_TRUE(std::filesystem::exists(ours.front())) << "disarmed";
  std::filesystem::remove(ours.front());
  std::filesystem::remove(another);
  std::filesystem::remove(target);

  // The private folder: the module's text in it, finished or not.
  const std::string privateFolder = dir / "private";
  const std::string text = privateFolder + "/photo.txt";
  const std::string partial = ModuleTemporaryPaths(text, static_cast<unsigned long>(getpid())).front();
  std::filesystem::create_directory(privateFolder);
  test_support::WriteFileBytes(text, "whole");
  ArmPrivateFolderRemoval(privateFolder, text);
  DisarmPrivateFolderRemoval();
  RemoveTemporaryFilesNow();
  EXPECT_TRUE(std::filesystem::exists(text)) << "disarmed";
  test_support::WriteFileBytes(partial, "partial");
  ArmTemporaryFileRemoval(text);
  ArmPrivateFolderRemoval(privateFolder, text);
  RemoveTemporaryFilesNow();
  EXPECT_FALSE(std::filesystem::exists(privateFolder));
  DisarmTemporaryFileRemoval();
  DisarmPrivateFolderRemoval();
}

}  // namespace
