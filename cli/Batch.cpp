#include "Batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ExitStatus.h"
#include "ExportJob.h"
#include "ModuleTemporaryFiles.h"
#include "gmhost/TargetLock.h"
#include "OutputPlan.h"
#include "Progress.h"

extern char** environ;

namespace glyphmill::cli {

std::string SelfProgramPath(const char* argv0) {
#if !defined(_WIN32)
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.string();
#endif
  return argv0;
}

std::vector<size_t> HandOutOrder(const std::vector<std::string>& inputs, int jobs) {
  std::vector<size_t> order(inputs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (jobs <= 1) return order;
  // The places of the inputs that have a size, and their sizes.
  std::vector<size_t> sized;
  std::vector<std::uintmax_t> sizes(inputs.size(), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::error_code ec;
    if (inputs[i] == "-" || !std::filesystem::is_regular_file(inputs[i], ec)) continue;
    const std::uintmax_t size = std::filesystem::file_size(inputs[i], ec);
    if (ec) continue;
    sizes[i] = size;
    sized.push_back(i);
  }
  // Those places take the same inputs, largest first (equal ones as given).
  std::vector<size_t> largestFirst = sized;
  std::stable_sort(largestFirst.begin(), largestFirst.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  for (size_t k = 0; k < sized.size(); ++k) order[sized[k]] = largestFirst[k];
  return order;
}

#if !defined(_WIN32)

namespace {

constexpr int kRequestFd = 3;  // in the worker: inputs from the parent
constexpr int kResultFd = 4;   // in the worker: one status byte per input

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A pipe whose ends are above the worker's descriptors 3 and 4, so that
// placing them there cannot overwrite one with the other, and closed on exec
// everywhere else.
bool MakePipe(int ends[2]) {
  int raw[2];
  if (pipe(raw) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ends[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, kResultFd + 1);
    close(raw[i]);
  }
  if (ends[0] < 0 || ends[1] < 0) {
    CloseFd(ends[0]);
    CloseFd(ends[1]);
    return false;
  }
  return true;
}

int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

struct Worker {
  pid_t pid = -1;
  int requestFd = -1;           // the parent's end: inputs go here
  int resultFd = -1;            // the parent's end: statuses come from here
  int errorFd = -1;             // the parent's end of its standard error, when the parent passes it on
  std::string errorText;        // what came from there and is not a whole line yet
  std::optional<size_t> image;  // the input it works on
  bool askedToStop = false;
};

// Starts a worker with its pipes on descriptors 3 and 4 and the signal mask
// the parent had before the batch. fork, not posix_spawn: posix_spawn holds
// the parent until the child has run exec, which on a busy machine waits for
// a free core each time and so spaces out the workers' starts.
std::optional<Worker> StartWorker(const std::vector<char*>& argv, const sigset_t& mask, bool captureErrors) {
  int request[2] = {-1, -1}, result[2] = {-1, -1}, errors[2] = {-1, -1};
  if (!MakePipe(request)) return std::nullopt;
  if (!MakePipe(result) || (captureErrors && !MakePipe(errors))) {
    for (int fd : {request[0], request[1], result[0], result[1]}) CloseFd(fd);
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    if (dup2(request[0], kRequestFd) < 0 || dup2(result[1], kResultFd) < 0) _exit(kExitNotStarted);
    if (captureErrors && dup2(errors[1], STDERR_FILENO) < 0) _exit(kExitNotStarted);
    // The parent's Ctrl-C handler must not run here once the mask lets a
    // Ctrl-C in; one the parent was started with ignored stays ignored.
    struct sigaction interrupt {};
    if (sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler != SIG_IGN) signal(SIGINT, SIG_DFL);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(kExitNotStarted);
  }
  CloseFd(request[0]);
  CloseFd(result[1]);
  if (captureErrors) CloseFd(errors[1]);
  if (pid < 0) {
    CloseFd(request[1]);
    CloseFd(result[0]);
    if (captureErrors) CloseFd(errors[0]);
    return std::nullopt;
  }
  Worker worker;
  worker.pid = pid;
  worker.requestFd = request[1];
  worker.resultFd = result[0];
  worker.errorFd = errors[0];
  return worker;
}

// The planned outputs of a batch.
class PlannedOutputs {
 public:
  PlannedOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs)
      : paths_(outputs), inputs_(outputs.empty() ? std::vector<std::string>() : inputs) {}

  // Removes the unfinished text of input `index` after its worker `pid`
  // died: the module's temporary file beside the planned path, never the
  // planned path itself (an earlier text, or the worker's own complete one
  // once it replaced it) and never an input. Returns what was removed, or
  // empty when nothing was.
  std::string RemoveUnfinished(size_t index, pid_t pid) const {
    if (index >= paths_.size() || paths_[index].empty()) return {};
    std::string removed;
    for (const std::string& path : ModuleTemporaryPaths(paths_[index], static_cast<unsigned long>(pid))) {
      if (inputs_.Contains(path)) continue;
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || unlink(path.c_str()) != 0) continue;
      removed += (removed.empty() ? "" : ", ") + path;
    }
    // The worker held the target's turn; its lock went with it, its lock file
    // stayed. Taken over at once where no other export holds it, and so
    // removed; else left to the export that holds it.
    const gmhost::TargetLock leftover(paths_[index], [] { return true; });
    return removed;
  }

 private:
  std::vector<std::string> paths_;
  FileSet inputs_;
};

bool IsStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

namespace {

// The signal mask of a batch, for its life. The stop signals stay blocked
// except while waiting in ppoll (`Waiting()`), so that one arriving between
// the check and the wait still ends the wait. SIGPIPE stays blocked
// throughout: a worker that is already gone when it is handed an image must
// cost that image, not the whole batch, whatever the caller did with SIGPIPE.
class BatchSignalMask {
 public:
  BatchSignalMask() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &before_);
    sigpending(&pendingBefore_);
    waiting_ = before_;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waiting_, signal);
    sigaddset(&waiting_, SIGPIPE);
  }
  BatchSignalMask(const BatchSignalMask&) = delete;
  BatchSignalMask& operator=(const BatchSignalMask&) = delete;
  ~BatchSignalMask() {
    // A write to a gone worker left a SIGPIPE pending; take it before the
    // mask is restored, unless one was pending already and belongs to the caller.
    if (!sigismember(&pendingBefore_, SIGPIPE)) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now = {0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

  const sigset_t& Before() const { return before_; }     // the caller's mask, which workers start with
  const sigset_t* Waiting() const { return &waiting_; }  // the mask while waiting

 private:
  sigset_t before_;
  sigset_t pendingBefore_;
  sigset_t waiting_;
};

// The workers of a batch: started as needed up to `jobs`, handed the next
// image when they answer for the last, told to stop, and waited for.
class WorkerPool {
 public:
  WorkerPool(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& inputs, int jobs, const std::vector<std::string>& outputs,
             const BatchSignalMask& mask, bool showProgress)
      : inputs_(inputs),
        jobs_(jobs < 1 ? 1 : jobs),
        planned_(inputs, outputs),
        mask_(mask),
        order_(HandOutOrder(inputs, jobs)),
        statuses_(inputs.size(), kExitInterrupted),
        bar_("images", showProgress, "images"),
        showProgress_(showProgress) {
    argvText_ = {program};
    argvText_.insert(argvText_.end(), arguments.begin(), arguments.end());
    for (std::string& a : argvText_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }

  // Runs the batch to its end, or to a stop; the status of every input.
  std::vector<int> Run() {
    for (;;) {
      Distribute();
      if (workers_.empty()) break;
      if (!WaitForAnswers()) break;
    }
    // Only when ppoll itself failed: end the workers and wait for them.
    for (Worker& worker : workers_) {
      if (worker.image) kill(worker.pid, SIGTERM);
    }
    while (!workers_.empty()) Finish(workers_.size() - 1);
    return statuses_;
  }

 private:
  // Asks the busy workers to stop when a stop was asked for; hands out the
  // next images to idle workers, or lets them end; starts more workers.
  void Distribute() {
    const bool stopping = StopRequested();
    if (stopping) next_ = inputs_.size();
    for (Worker& worker : workers_) {
      if (worker.image) {
        if (stopping && !worker.askedToStop) {
          kill(worker.pid, SIGTERM);
          worker.askedToStop = true;
        }
      } else if (worker.requestFd >= 0) {
        if (next_ < inputs_.size())
          HandOut(worker);
        else
          CloseFd(worker.requestFd);  // no more work: the worker ends
      }
    }
    while (next_ < inputs_.size() && int(workers_.size()) < jobs_) {
      std::optional<Worker> started = StartWorker(argv_, mask_.Before(), showProgress_);
      if (!started) {
        statuses_[order_[next_++]] = kExitNotStarted;
        ++done_;
        continue;
      }
      workers_.push_back(*started);
      HandOut(workers_.back());
    }
  }

  // Waits for workers to answer, write to their standard error, or end;
  // false when waiting itself failed.
  bool WaitForAnswers() {
    std::vector<pollfd> watched;
    for (const Worker& worker : workers_) watched.push_back(pollfd{worker.resultFd, POLLIN, 0});
    for (const Worker& worker : workers_) watched.push_back(pollfd{worker.errorFd, POLLIN, 0});  // -1: not watched
    if (ppoll(watched.data(), watched.size(), nullptr, mask_.Waiting()) < 0) return errno == EINTR;
    const size_t count = workers_.size();
    for (size_t i = 0; i < count; ++i) {
      if (watched[count + i].revents != 0) PassOnErrors(workers_[i], false);
    }
    for (size_t i = count; i-- > 0;) {
      if (watched[i].revents == 0) continue;
      unsigned char status = 0;
      ssize_t n;
      do {
        n = read(workers_[i].resultFd, &status, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && workers_[i].image) {
        statuses_[*workers_[i].image] = status;
        workers_[i].image.reset();
        workers_[i].askedToStop = false;
        ++done_;
        bar_.Update(int32_t(done_), int32_t(inputs_.size()));
      } else {
        Finish(i);  // ended, or answered out of turn
      }
    }
    return true;
  }

  // Prints the whole lines a worker wrote to its standard error above the
  // bar; once it has ended (`ended`), all that is left, to the end.
  void PassOnErrors(Worker& worker, bool ended) {
    if (worker.errorFd < 0) return;
    char piece[4096];
    for (;;) {
      const ssize_t got = read(worker.errorFd, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) worker.errorText.append(piece, size_t(got));
      if (got <= 0 || !ended) break;
    }
    const size_t lastLineEnd = worker.errorText.rfind('\n');
    const size_t end = ended ? worker.errorText.size() : lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1;
    if (end == 0) return;
    std::string lines = worker.errorText.substr(0, end);
    worker.errorText.erase(0, end);
    if (lines.back() != '\n') lines += '\n';
    bar_.Clear();
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    bar_.Redraw();
  }

  void HandOut(Worker& worker) {
    const size_t image = order_[next_++];
    const std::string& input = inputs_[image];
    worker.image = image;
    // A worker that is gone shows as the end of its result pipe.
    WriteAll(worker.requestFd, input.c_str(), input.size() + 1);
  }

  // Waits for a worker that ended; one that died on an image costs that
  // image, and its unfinished text is removed.
  void Finish(size_t index) {
    Worker& worker = workers_[index];
    CloseFd(worker.requestFd);
    CloseFd(worker.resultFd);
    int waitStatus = 0;
    while (waitpid(worker.pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // Gone: what it wrote last is all there, up to the end of the pipe.
    PassOnErrors(worker, true);
    CloseFd(worker.errorFd);
    if (worker.image) {
      const int status = StatusOf(waitStatus);
      statuses_[*worker.image] = status == 0 ? 1 : status;
      ++done_;
      const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
      if (IsStopSignal(signal) && !worker.askedToStop && !StopRequested()) {
        // A Ctrl-C or hangup reaches the whole process group, and a worker
        // that dies of it may be seen before this process has its own copy.
        // Give that copy a moment to arrive, so that the batch stops rather
        // than handing out the next image.
        const timespec moment = {0, 200 * 1000 * 1000};
        ppoll(nullptr, 0, &moment, mask_.Waiting());
      }
      if (signal != 0 && !(worker.askedToStop && signal == SIGTERM)) {
        // Not the stop this process asked for: the worker left its text as it was.
        const std::string removed = planned_.RemoveUnfinished(*worker.image, worker.pid);
        // A stop signal of the user's that reached the worker is no crash.
        if (!removed.empty() || !(StopRequested() && IsStopSignal(signal))) {
          bar_.Clear();
          std::fprintf(stderr, "glyphmill: %s: the export process ended with signal %d (%s)%s%s\n",
                       inputs_[*worker.image].c_str(), signal, strsignal(signal),
                       removed.empty() ? "" : ("; its unfinished text " + removed + " was removed").c_str(),
                       StopRequested() ? "" : "; the other images go on");
        }
      }
    }
    workers_.erase(workers_.begin() + std::ptrdiff_t(index));
    bar_.Update(int32_t(done_), int32_t(inputs_.size()));
  }

  const std::vector<std::string>& inputs_;
  const int jobs_;
  const PlannedOutputs planned_;
  const BatchSignalMask& mask_;
  std::vector<std::string> argvText_;
  std::vector<char*> argv_;
  const std::vector<size_t> order_;  // the inputs in the order they are handed out
  std::vector<int> statuses_;
  std::vector<Worker> workers_;
  size_t next_ = 0;  // in order_
  size_t done_ = 0;  // inputs answered for, or lost with their worker
  ProgressBar bar_;
  const bool showProgress_;
};

}  // namespace

std::vector<int> RunInWorkers(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& inputs, int jobs, const std::vector<std::string>& outputs,
                              bool showProgress) {
  const BatchSignalMask mask;
  WorkerPool pool(program, arguments, inputs, jobs, outputs, mask, showProgress);
  return pool.Run();
}

bool ServeBatch(const std::function<int(const std::string& input)>& exportOne) {
  if (fcntl(kRequestFd, F_GETFD) < 0 || fcntl(kResultFd, F_GETFD) < 0) return false;
  FILE* requests = fdopen(kRequestFd, "r");
  if (!requests) return false;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getdelim(&line, &capacity, '\0', requests)) > 0) {
    if (line[length - 1] != '\0') break;  // cut short: the parent is gone
    const unsigned char status = static_cast<unsigned char>(exportOne(std::string(line, size_t(length - 1))));
    if (!WriteAll(kResultFd, reinterpret_cast<const char*>(&status), 1)) break;
  }
  std::free(line);
  std::fclose(requests);
  close(kResultFd);
  return true;
}

#else

std::vector<int> RunInWorkers(const std::string&, const std::vector<std::string>&,
                              const std::vector<std::string>& inputs, int, const std::vector<std::string>&, bool) {
  return std::vector<int>(inputs.size(), 127);
}

bool ServeBatch(const std::function<int(const std::string&)>&) { return false; }

#endif

}  // namespace glyphmill::cli
