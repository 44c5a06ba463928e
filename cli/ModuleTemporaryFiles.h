// The temporary files the module writes its text to before it replaces the
// target. The command loads the module and never links its code, so the
// names are known here as the module documents them (docs/RELIABILITY.md):
// in the target's folder, "<name>.glyphmill-<pid>.tmp" or, where that path
// would pass 259 characters or its name 255, "glyphmill-<pid>.tmp", each with
// "-2", "-3", ... before ".tmp" when the name is taken.
#pragma once

#include <string>
#include <vector>

namespace glyphmill::cli {

// Every name the module of process `processId` may give its temporary file
// for `target`, in the order it tries them.
std::vector<std::string> ModuleTemporaryPaths(const std::string& target, unsigned long processId);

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
// Async-signal-safe: unlinks what the Arm calls named, the temporary files
// first, then the private folder's text and the folder.
void RemoveTemporaryFilesNow();

}  // namespace glyphmill::cli
