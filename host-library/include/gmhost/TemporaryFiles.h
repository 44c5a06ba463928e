// The temporary files the module writes its text to before it replaces the
// target. Hosts load the module and never link its code, so the names are
// known here as the module documents them (docs/RELIABILITY.md): in the
// target's folder, "<name>.glyphmill-<pid>.tmp" or, where that path would
// pass 259 characters or its name 255, "glyphmill-<pid>.tmp", each with "-2",
// "-3", ... before ".tmp" when the name is taken.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gmhost {

// Every name the module of process `processId` may give its temporary file
// for `target`, in the order it tries them.
std::vector<std::string> ModuleTemporaryPaths(const std::string& target, unsigned long processId);

// The same two forms of name, for a file a host writes beside `target`
// before it takes its place, within the limits of the file system at hand:
// paths of at most `maxPath` bytes and names of at most `maxName`. A target
// whose name leaves no room for the long form gets the short one (at most
// 30 bytes), so a name of any length the file system takes has a temporary
// name, unless its path ends within those bytes of `maxPath`.
std::vector<std::string> TemporaryPaths(const std::string& target, unsigned long processId, size_t maxPath,
                                        size_t maxName);

}  // namespace gmhost
