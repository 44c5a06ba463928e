// The stop signals: Ctrl-C, SIGTERM and SIGHUP ask the export under way to
// stop (the module's abortProc answers TRUE), end the waits that do not end
// by themselves, and tell the exit status of a stopped run.
#pragma once

namespace glyphmill::cli {

// Ctrl-C, SIGTERM and SIGHUP ask the module to stop (abortProc answers TRUE);
// a second Ctrl-C ends the program at once, unless the text of the export is
// in place already (ModuleTemporaryFiles.h), which leaves nothing to stop;
// a third ends it all the same.
// A stop signal that the program was started with ignored (nohup, a script's
// background job) stays ignored.
void InstallInterruptHandler();
// In a batch worker: SIGTERM from the parent asks the export to stop as the
// first Ctrl-C does, without counting as one.
void AcceptStopFromParent();
bool StopRequested();
// The exit status of a stopped run: 128 + the first stop signal this process
// received (130 for Ctrl-C), 130 when the stop came from elsewhere.
int StoppedExitStatus();

#if !defined(_WIN32)
// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT), or has
// failed, or a stop is asked: false then. The stop signals are let in only
// during the wait (ppoll), so one that comes just before it ends it as one
// that comes during it does, where a blocking open, read or write would be
// restarted (SA_RESTART) and go on waiting.
bool WaitUnlessStopped(int fd, short events);
#endif

}  // namespace glyphmill::cli
