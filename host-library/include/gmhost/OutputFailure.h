// Why the module could not write an export's text file, as far as looking
// at the file and its folder afterwards shows. The command and the GIMP
// plug-in tell these reasons in their own framing ("X could not be replaced
// or created: <reason>").
#pragma once

#include <string>

namespace gmhost {

// The folder of `target` as the module splits the path: up to and with the
// last separator ("/" or "\"), after a drive's "C:" when it has one; "."
// when it has neither.
std::string TargetFolder(const std::string& target);

// Why `folder`, which is no folder, cannot take the text: "texts is not a
// folder" when something else has its name (separators at its end left
// off), else "the folder texts/ does not exist".
std::string MissingFolderReason(const std::string& folder);

// Why the module could not replace or create `target` (its result openErr,
// -23): a short phrase such as "the old file is read-only", or empty when
// none of the checked reasons holds. Checked, in this order: the folder is
// missing or no folder; the path leaves no room for the module's temporary
// file; the folder is on a read-only file system; the target is a symbolic
// link, not a regular file, read-only (no write permission bits, which the
// module's file calls obey whoever runs them), or held open by another
// program (a lock on it); the folder is not writable for this process.
std::string OutputFailureReason(const std::string& target);

// Whether the file system that holds `path` (which exists) has next to no
// room left, under 1 MiB for this process: the likely reason a write failed
// (the module's result writErr, -20). False when that cannot be told.
bool FileSystemFull(const std::string& path);

}  // namespace gmhost
