// Parallel batches: up to `jobs` worker processes, each loading the module
// once and exporting the images the parent hands it, one at a time, from a
// queue with the largest files first (HandOutOrder). Each image is exported in a worker process, apart
// from the parent and from the images of other workers, so that a crash costs
// only the image it happened on.
//
// The parent writes each input to a worker's request pipe (descriptor 3 in
// the worker) ended by a NUL; the worker answers on its result pipe
// (descriptor 4) with one byte, the image's exit status, and reads the next
// input. A worker ends when the parent closes its request pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace glyphmill::cli {

// Runs `program` with `arguments` as worker processes, at most `jobs` at a
// time (never more than there are inputs), and hands every input to one of
// them. Returns each input's exit status in input order: what its worker
// answered; 128 + the signal when the worker died on it (a new worker takes
// the inputs still to do); 127 when no worker could be started for it.
// Once a stop was requested (Ctrl-C, SIGTERM or SIGHUP reached this process;
// see StopRequested) no input is handed out any more, and those left get 130;
// workers busy with an image are asked to stop it (SIGTERM, which a worker
// takes as Ctrl-C), and the call returns when they have ended.
//
// `outputs`, when given, holds each input's planned text file. When a worker
// dies of a signal this process did not send it, the module's temporary file
// beside that text (found by its name and the worker's process id) is its
// unfinished text and is removed; nothing else is, the text itself neither.
//
// `showProgress`: one bar on standard error for the whole batch (images done
// of all), with what the workers write to their standard error passed on,
// line by line, above it.
// False where RunInWorkers has no worker processes to start (the Windows
// builds: they are started by fork): a batch there runs one image at a time.
#if defined(_WIN32)
inline constexpr bool kHasWorkerProcesses = false;
#else
inline constexpr bool kHasWorkerProcesses = true;
#endif

std::vector<int> RunInWorkers(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& inputs, int jobs,
                              const std::vector<std::string>& outputs = {}, bool showProgress = false);

// The order in which RunInWorkers hands out `inputs` (their indices): with
// more than one job, the largest files first, so that no large image starts
// last and keeps one worker busy while the others have finished; equal sizes
// in the order given. Inputs without a size (standard input, a FIFO, one
// that is missing) keep their places. With one job, the order given.
std::vector<size_t> HandOutOrder(const std::vector<std::string>& inputs, int jobs);

// The worker's side: reads inputs from the request pipe and answers each with
// `exportOne(input)` (an exit status, 0 to 255) until the parent closes the
// pipe. Returns false at once when this process has no batch pipes (it was
// not started by RunInWorkers).
bool ServeBatch(const std::function<int(const std::string& input)>& exportOne);

// The running program's file.
std::string SelfProgramPath(const char* argv0);

}  // namespace glyphmill::cli
