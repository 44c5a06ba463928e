// The temporary files the module writes its text to before it replaces the
// target. Hosts load the module and never link its code, so the names are
// known here as the module documents them (docs/RELIABILITY.md): in the
// target's folder, "<name>.glyphmill-<pid>.tmp" or, where that path would
// pass 259 characters or its name 255, "glyphmill-<pid>.tmp", each with "-2",
// "-3", ... before ".tmp" when the name is taken.
#pragma once

#include <string>
#include <vector>

namespace gmhost {

// Every name the module of process `processId` may give its temporary file
// for `target`, in the order it tries them.
std::vector<std::string> ModuleTemporaryPaths(const std::string& target, unsigned long processId);

}  // namespace gmhost
