#include "Batch.h"

#include <filesystem>
#include <map>
#include <system_error>

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ExportJob.h"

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

#if !defined(_WIN32)

std::vector<int> RunInProcesses(const std::string& program, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& inputs, int jobs) {
  std::vector<int> statuses(inputs.size(), 130);
  std::map<pid_t, size_t> running;
  size_t next = 0;
  if (jobs < 1) jobs = 1;

  auto waitOne = [&] {
    int status = 0;
    pid_t pid;
    do {
      pid = waitpid(-1, &status, 0);
    } while (pid < 0 && errno == EINTR);
    if (pid < 0) return false;
    auto it = running.find(pid);
    if (it == running.end()) return true;
    statuses[it->second] = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    running.erase(it);
    return true;
  };

  while (next < inputs.size() || !running.empty()) {
    while (next < inputs.size() && int(running.size()) < jobs && !StopRequested()) {
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      argv.push_back("--");
      argv.push_back(inputs[next]);
      std::vector<char*> pointers;
      for (std::string& a : argv) pointers.push_back(a.data());
      pointers.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, pointers.data(), environ) == 0) {
        running.emplace(pid, next);
      } else {
        statuses[next] = 127;
      }
      ++next;
    }
    if (StopRequested()) next = inputs.size();
    if (running.empty()) break;
    if (!waitOne()) break;
  }
  return statuses;
}

#else

std::vector<int> RunInProcesses(const std::string&, const std::vector<std::string>&,
                                const std::vector<std::string>& inputs, int) {
  return std::vector<int>(inputs.size(), 127);
}

#endif

}  // namespace glyphmill::cli
