// The removal of the module's temporary files (gmhost/TemporaryFiles.h
// names them), of the private folder of -o - and of the copy of standard
// input when a second Ctrl-C ends the program mid-export; and whether the
// text of the export is in place, when nothing is left for it to stop.
#pragma once

#include <string>
#include <vector>

#include "gmhost/TemporaryFiles.h"

namespace glyphmill::cli {

using gmhost::ModuleTemporaryPaths;

// Readies the removal of this process's temporary file for `target` from a
// signal handler (RemoveTemporaryFilesNow), as the program is about to end
// mid-export, and of `heldLockFile`, the lock file of the target's turn
// (gmhost::TargetLock) when this process holds it; call it once the module
// has made that file. Disarm() forgets them once the module is done with
// them. With `watchPlacement`, the temporary files there now are also
// remembered for ArmedTextInPlace, until ForgetTextPlacement.
void ArmTemporaryFileRemoval(const std::string& target, const std::string& heldLockFile = {},
                             bool watchPlacement = false);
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

// Async-signal-safe: whether the target last armed with `watchPlacement`
// holds the module's text, that is, is one of the temporary files it had
// made, renamed (or NoteTextInPlace said so): the export is done, whatever
// its caller has still to learn of it.
bool ArmedTextInPlace();
// Says the text is in place where no target shows it: the text of -o -,
// once all of it has gone to standard output.
void NoteTextInPlace();
// Forgets the target and the note, as a new export begins.
void ForgetTextPlacement();

}  // namespace glyphmill::cli
