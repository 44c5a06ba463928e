// A stand-in worker for the batch tests: it speaks the worker's side of the
// batch pipes and does what each input's name says, so that the parent's
// side can be driven through crashes, failures and stops.
//   ok:NAME    logs "PID NAME" to the file named by the first argument; 0
//   status:N   answers N
//   crash      dies of SIGSEGV
//   partial:PATH  replaces PATH with a partial text, then dies of SIGSEGV
//   folder:PATH   makes a folder at PATH, then dies of SIGSEGV
//   interrupt:N   sends signal N to the parent, then waits to be asked to
//                 stop; 130 when it was, 0 when it waited in vain
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Batch.h"
#include "ExportJob.h"

using namespace glyphmill::cli;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string logPath = argv[1];
  InstallInterruptHandler();
  AcceptStopFromParent();
  const bool served = ServeBatch([&](const std::string& input) {
    if (input.rfind("ok:", 0) == 0) {
      std::ofstream(logPath, std::ios::app) << getpid() << ' ' << input.substr(3) << '\n';
      return 0;
    }
    if (input.rfind("status:", 0) == 0) return std::stoi(input.substr(7));
    auto crash = [] {
      std::signal(SIGSEGV, SIG_DFL);  // not a sanitizer's report and exit
      std::raise(SIGSEGV);
    };
    if (input == "crash") crash();
    if (input.rfind("partial:", 0) == 0) {
      const std::string path = input.substr(8);
      std::remove(path.c_str());  // as the module deletes the old file first
      std::ofstream(path) << "partial";
      crash();
    }
    if (input.rfind("folder:", 0) == 0) {
      mkdir(input.substr(7).c_str(), 0755);
      crash();
    }
    if (input.rfind("interrupt:", 0) == 0) {
      kill(getppid(), std::stoi(input.substr(10)));
      for (int i = 0; i < 1000 && !StopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return StopRequested() ? 130 : 0;
    }
    return 99;
  });
  return served ? 0 : 2;
}
