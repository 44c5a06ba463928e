#include "StopSignals.h"

#include <csignal>

#if !defined(_WIN32)
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#endif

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
  // itself; the old text at the target was never touched. A text in place
  // already is the export done: the run ends as it would have, with status 0,
  // unless a third Ctrl-C finds it still running (held by a stalled standard
  // error, say).
  if (signal == SIGINT && ++interrupts >= 2 && (interrupts >= 3 || !ArmedTextInPlace())) {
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
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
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

#if !defined(_WIN32)
bool WaitUnlessStopped(int fd, short events) {
  sigset_t held, before;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  bool go = true;
  for (;;) {
    if (StopRequested()) {
      go = false;
      break;
    }
    pollfd watched{fd, events, 0};
    const int ready = ppoll(&watched, 1, nullptr, &before);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;  // a failure shows in the call that follows
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return go;
}
#endif

}  // namespace glyphmill::cli
