// The save dialog on a terminal: GetSaveFileNameA's contract, honouring what
// the module puts in OPENFILENAMEA (title, filter, initial folder, the file
// box's text, default extension, OFN_PATHMUSTEXIST, OFN_OVERWRITEPROMPT, and
// the sizes of the two buffers it gets back). A name without an extension
// gets the default one; a name with another extension is asked again, as
// the module writes a replayed name with its own extension in its place.
//
// Questions go to standard error and answers come from standard input. On a
// terminal the file box is an editable line that starts with the module's
// text (Enter accepts, Ctrl-U clears, Esc cancels, Ctrl-C cancels and raises
// SIGINT, as Ctrl-C does outside the dialog); from a pipe each answer is one
// line. An empty answer or the end of input cancels. A stop signal (SIGINT,
// SIGTERM, SIGHUP) that arrives while the dialog waits for a key ends the
// dialog at once when `stop` then says the run is to stop.
#pragma once

#include <functional>
#include <string>

#include "win32/Win32Api.h"

namespace glyphmill::cli {

// Why a full path may not be chosen (say "is an input image"), or empty when it may.
using PathRefusal = std::function<std::string(const std::string& path)>;
// True when the run is to stop (a stop signal came).
using StopQuestion = std::function<bool()>;

// Non-zero when the user confirmed a name; lpstrFile then holds the full
// path and lpstrFileTitle the file's name. `chosenPath` receives the path.
// A name that `refusal` turns down is told and asked again, before any
// question about replacing it. Zero, having said "Stopped.", as soon as
// `stop` answers true while the dialog waits.
BOOL TerminalSaveDialog(OPENFILENAMEA* ofn, std::string* chosenPath, const PathRefusal& refusal = {},
                        const StopQuestion& stop = {});

}  // namespace glyphmill::cli
