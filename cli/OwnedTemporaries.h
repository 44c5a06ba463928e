// What a run keeps in TMPDIR while it lives: the private folder of -o - and
// the copy of an image from standard input or a pipe. Each is named
// <prefix><pid>-XXXXXX after the run's process and locked (flock) for as long
// as the run lives, so that a later run can tell what a run killed with
// SIGKILL left behind from what a live run holds, and remove only the first.
#pragma once

#include <string>

namespace glyphmill::cli {

#if !defined(_WIN32)
// TMPDIR, or /tmp when it is unset or empty.
std::string TemporaryParent();

// "<parent>/<prefix><this process's id>-XXXXXX", for mkdtemp and mkostemp.
std::string OwnedTemporaryPattern(const std::string& parent, const char* prefix);

// Takes the lock that shows a live run holds the folder or file open as `fd`;
// false when another holds it.
bool LockOwnedTemporary(int fd);

enum class TemporaryKind { Folder, File };

// Removes from `parent` the folders (with what they hold) or regular files of
// this user that killed runs left: a name of exactly the pattern above, whose
// process is gone and whose lock is free. A name that merely starts alike, or
// one a live run holds, is left alone.
void RemoveAbandonedTemporaries(const std::string& parent, const char* prefix, TemporaryKind kind);

// Why a folder or file for `what` could not be made in `parent`, mkdtemp or
// mkostemp having failed with `error` (errno): the folder named, and what
// to do about it.
std::string TemporaryParentFailure(const std::string& parent, const std::string& what, int error);
#endif

}  // namespace glyphmill::cli
