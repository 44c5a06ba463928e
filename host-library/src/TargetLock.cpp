#include "gmhost/TargetLock.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace gmhost {
namespace {

constexpr char kSuffix[] = ".glyphmill-lock";

// Where the file name starts: after the last separator.
size_t FolderLength(const std::string& target) {
  const size_t separator = target.find_last_of('/');
  return separator == std::string::npos ? 0 : separator + 1;
}

#if !defined(_WIN32)
// FNV-1a, 64 bits: a short, stable name for a target whose own is too long.
std::string NameHash(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

size_t LongestName(const std::string& folder) {
  const long longest = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? size_t(longest) : size_t(NAME_MAX);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A few milliseconds, more the longer the wait: the holder's export takes
// as long as it takes, and a waiter should neither spin nor oversleep it.
// A signal ends the sleep early (nanosleep is never restarted), so a stop
// is seen at once.
void Pause(long& nanoseconds) {
  const timespec pause{0, nanoseconds};
  nanosleep(&pause, nullptr);
  nanoseconds = nanoseconds * 2 > 50'000'000 ? 50'000'000 : nanoseconds * 2;
}
#endif

}  // namespace

std::string TargetLockPath(const std::string& target) {
  const size_t folderLength = FolderLength(target);
  const std::string folder = target.substr(0, folderLength), name = target.substr(folderLength);
  std::string file = "." + name + kSuffix;
#if !defined(_WIN32)
  if (file.size() > LongestName(folder) || folder.size() + file.size() >= PATH_MAX)
    file = std::string(kSuffix) + "-" + NameHash(name);
#endif
  return folder + file;
}

TargetLock::TargetLock(const std::string& target, const std::function<bool()>& stop) {
#if !defined(_WIN32)
  path_ = TargetLockPath(target);
  long pause = 2'000'000;
  for (;;) {
    // Read-only is enough for flock, and lets another user's export in a
    // shared folder lock the same file.
    const int fd = open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(fd);
      return;
    }
    bool locked = false;
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (stop && stop()) break;
      Pause(pause);
    }
    if (!locked) {
      close(fd);
      return;
    }
    // Held; but the holder before may have removed the file meanwhile, and
    // another export may hold the one now at the name.
    struct stat named {};
    if (lstat(path_.c_str(), &named) == 0 && SameFile(named, opened)) {
      fd_ = fd;
      return;
    }
    close(fd);
    if (stop && stop()) return;
  }
#else
  (void)target;
  (void)stop;
#endif
}

TargetLock::~TargetLock() {
#if !defined(_WIN32)
  if (fd_ < 0) return;
  // Removed while held, so that no export takes the lock on a file that is
  // then removed under it. Only the file this lock is on, and only while it
  // is empty as it was made: never a file of someone else's of that name.
  struct stat opened {};
  struct stat named {};
  if (fstat(fd_, &opened) == 0 && opened.st_size == 0 && lstat(path_.c_str(), &named) == 0 && SameFile(named, opened))
    unlink(path_.c_str());
  close(fd_);
#endif
}

}  // namespace gmhost
