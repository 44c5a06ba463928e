// A stand-in worker for the batch tests: it speaks the worker's side of the
// batch pipes and does what each input's name says, so that the parent's
// side can be driven through crashes, failures and stops.
//   ok:NAME    logs "PID NAME" to the file named by the first argument; 0
//   status:N   answers N
//   crash      dies of SIGSEGV
//   partial:PATH  writes a partial text to the module's temporary file for
//                 PATH, as an export under way does, then dies of SIGSEGV
//   complete:PATH replaces PATH with a whole text, as an export that has
//                 just finished has, then dies of SIGSEGV
//   folder:PATH   makes a folder where the temporary file for PATH goes,
//                 then dies of SIGSEGV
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
#include "ModuleTemporaryFiles.h"
#include "gmhost/TargetLock.h"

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
    const auto temporaryFor = [](const std::string& target) {
      return ModuleTemporaryPaths(target, static_cast<unsigned long>(getpid())).front();
    };
    if (input.rfind("partial:", 0) == 0) {
      // As a real worker, it holds the target's turn when it dies.
      const gmhost::TargetLock turn(input.substr(8));
      std::ofstream(temporaryFor(input.substr(8))) << "partial";
      crash();
    }
    if (input.rfind("complete:", 0) == 0) {
      std::ofstream(input.substr(9)) << "complete";
      crash();
    }
    if (input.rfind("folder:", 0) == 0) {
      mkdir(temporaryFor(input.substr(7)).c_str(), 0755);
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
