#include "StopSignals.h"

#include <csignal>

#include "ModuleTemporaryFiles.h"

namespace glyphmill::cli {
namespace {

volatile std::sig_atomic_t interrupts = 0;  // Ctrl-C presses
volatile std::sig_atomic_t stopSignal = 0;  // the first of SIGINT, SIGTERM, SIGHUP
volatile std::sig_atomic_t stopAsked = 0;   // by the parent of a batch worker

extern "C" void OnStopSignal(int signal) {
  if (stopSignal == 0) stopSignal = signal;
  // A repeated SIGTERM or SIGHUP (a shell passes a hangup on to its jobs as
  // well) leaves the stop under way; only a second Ctrl-C insists. The
  // program then ends at once, so it removes the module's unfinished text
  // itself; the old text at the target was never touched.
  if (signal == SIGINT && ++interrupts >= 2) {
    RemoveTemporaryFilesNow();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}

extern "C" void OnStopAsked(int) { stopAsked = 1; }

}  // namespace

void InstallInterruptHandler() {
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  for (int signal : {SIGTERM, SIGHUP}) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
#else
  std::signal(SIGINT, OnStopSignal);
#endif
}

void AcceptStopFromParent() {
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = OnStopAsked;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool StopRequested() { return stopSignal != 0 || stopAsked != 0; }

int StoppedExitStatus() { return 128 + (stopSignal != 0 ? int(stopSignal) : SIGINT); }

}  // namespace glyphmill::cli
