// Parallel batches: each image exported by its own glyphmill process, which
// loads the module for itself, at most `jobs` at a time.
#pragma once

#include <string>
#include <vector>

namespace glyphmill::cli {

// Runs `program` with `arguments` followed by one input, for every input.
// Returns each process's exit status in input order (128 + the signal for a
// process that a signal ended, 127 when it could not be started). Starts no
// new process once Ctrl-C was pressed; those inputs get status 130.
std::vector<int> RunInProcesses(const std::string& program, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& inputs, int jobs);

// The running program's file.
std::string SelfProgramPath(const char* argv0);

}  // namespace glyphmill::cli
