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
// mid-export. `folderToo` is a folder to remove after it, when empty (the
// private folder of -o -); "" for none. Disarm() forgets them.
void ArmTemporaryFileRemoval(const std::string& target, const std::string& folderToo);
void DisarmTemporaryFileRemoval();
// Async-signal-safe: unlinks what Arm named.
void RemoveTemporaryFilesNow();

}  // namespace glyphmill::cli
