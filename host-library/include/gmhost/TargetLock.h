// Exports onto one target take turns. The module replaces the target with
// one rename at the end, and two exports that meet at that moment refuse
// each other (-23); a host that holds this lock around the play makes them
// wait for each other instead, so each succeeds and the last one's text is
// the one in place. The module knows nothing of it: its own behaviour is the
// same with and without.
//
// The lock is flock(2) on a lock file beside the target,
// ".<name>.glyphmill-lock" (or ".glyphmill-lock-<hash of the name>" where
// that name would be too long), made by the first export that waits for the
// target and removed by the last that held it. flock is not taken on the
// target itself, where the Win32 layer's share modes live, nor on its
// folder, which would make every export into that folder wait for the
// others. A lock file is removed only by its holder, before it lets go, and
// a waiter that then gets the lock on a file no longer at that name tries
// again with the new one; so at most one export holds a target, and nothing
// stays beside it after the last. A holder killed with SIGKILL leaves the
// empty lock file (its lock goes with the process); the next export of that
// target takes it over and removes it.
//
// The lock is advisory: a program that is not glyphmill writing the same
// file does not wait for it, and meets the module as before (see
// docs/RELIABILITY.md).
#pragma once

#include <functional>
#include <string>

namespace gmhost {

// The lock file of `target`: in its folder, named after it.
std::string TargetLockPath(const std::string& target);

class TargetLock {
 public:
  // Waits until no other export holds `target`, then holds it. While it
  // waits it asks `stop` (when set) every few milliseconds, and gives up
  // without the lock once it answers true. Where no lock file can be made
  // (a folder that is missing, read-only or not ours) it holds nothing and
  // the export goes on alone, to fail or succeed as it would.
  explicit TargetLock(const std::string& target, const std::function<bool()>& stop = {});
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // The lock file (TargetLockPath). A program that ends at once while it
  // holds the lock (a second Ctrl-C) may remove it itself: only its holder
  // ever removes it.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace gmhost
