// The command's exit statuses: one list for the program, its batches and
// their workers (docs/glyphmill.md, "Exit status").
#pragma once

namespace glyphmill::cli {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,          // an image was not exported
  kExitUsage = 2,           // the command line or its files were wrong; nothing written
  kExitActionNotSaved = 3,  // every text exported, but --record's action file could not be saved
  kExitNotStarted = 127,    // a batch worker whose program could not be started
  kExitInterrupted = 130,   // stopped with Ctrl-C; SIGTERM and SIGHUP give 128 + their number
};

}  // namespace glyphmill::cli
