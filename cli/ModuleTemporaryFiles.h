// The removal of the module's temporary files (gmhost/TemporaryFiles.h
// names them), of the private folder of -o - and of the copy of standard
// input when a second Ctrl-C ends the program mid-export.
#pragma once

#include <string>
#include <vector>

#include "gmhost/TemporaryFiles.h"

namespace glyphmill::cli {

using gmhost::ModuleTemporaryPaths;

// Readies the removal of this process's temporary file for `target` from a
// signal handler (RemoveTemporaryFilesNow), as the program is about to end
// mid-export. Disarm() forgets them once the module is done with them.
void ArmTemporaryFileRemoval(const std::string& target);
void DisarmTemporaryFileRemoval();
// The same for the private folder of -o -, which lives longer than the
// export: the text the module leaves in it, then the folder itself. Armed
// from the folder's making until it is removed.
void ArmPrivateFolderRemoval(const std::string& folder, const std::string& textInside);
void DisarmPrivateFolderRemoval();
// The same for the copy of an image from standard input or a pipe, armed
// from its making until it is removed.
void ArmInputCopyRemoval(const std::string& path);
void DisarmInputCopyRemoval();
// Async-signal-safe: unlinks what the Arm calls named, the temporary files
// first, then the private folder's text and the folder, then the copy of
// standard input.
void RemoveTemporaryFilesNow();

}  // namespace glyphmill::cli
