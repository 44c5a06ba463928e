// A stand-in worker for the batch tests: it speaks the worker's side of the
// batch pipes and does what each input's name says, so that the parent's
// side can be driven through crashes, failures and stops.
//   ok:NAME    logs "PID NAME" to the file named by the first argument; 0
//   status:N   answers N
//   crash      dies of SIGSEGV
//   interrupt  sends SIGINT to the parent, then waits to be asked to stop;
//              130 when it was, 0 when it waited in vain
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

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
    if (input == "crash") {
      std::signal(SIGSEGV, SIG_DFL);  // not a sanitizer's report and exit
      std::raise(SIGSEGV);
    }
    if (input == "interrupt") {
      kill(getppid(), SIGINT);
      for (int i = 0; i < 1000 && !StopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return StopRequested() ? 130 : 0;
    }
    return 99;
  });
  return served ? 0 : 2;
}
