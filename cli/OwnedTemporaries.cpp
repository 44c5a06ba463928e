#include "OwnedTemporaries.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "OutputPlan.h"

namespace fs = std::filesystem;
#endif

namespace glyphmill::cli {

#if !defined(_WIN32)
namespace {

// The process id in a name of OwnedTemporaryPattern's form (<prefix><pid>-
// and the last six of mkdtemp's or mkostemp's letters and digits), or 0 for
// any other name.
pid_t OwnerInName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 8) return 0;
  const size_t dash = name.size() - 7;
  if (name[dash] != '-' || dash == prefix.size() || dash - prefix.size() > 9) return 0;
  if (!std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.begin() + std::ptrdiff_t(dash),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  if (!std::all_of(name.begin() + std::ptrdiff_t(dash + 1), name.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    return 0;
  return pid_t(std::stol(name.substr(prefix.size(), dash - prefix.size())));
}

}  // namespace

std::string TemporaryParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string OwnedTemporaryPattern(const std::string& parent, const char* prefix) {
  return parent + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
}

bool LockOwnedTemporary(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

// TMPDIR may hold thousands of entries: the names are read with readdir and
// only those that start with `prefix` are looked at further, with no path
// made for the others.
void RemoveAbandonedTemporaries(const std::string& parent, const char* prefix, TemporaryKind kind) {
  DIR* listing = opendir(parent.c_str());
  if (!listing) return;
  const size_t prefixLength = std::strlen(prefix);
  std::vector<std::string> abandoned;
  while (const dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, prefix, prefixLength) != 0) continue;
    // Ours by its name, its process gone.
    const pid_t owner = OwnerInName(entry->d_name, prefix);
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) abandoned.push_back(parent + "/" + entry->d_name);
  }
  closedir(listing);
  const bool folder = kind == TemporaryKind::Folder;
  for (const std::string& path : abandoned) {
    // Of this user's, of its kind, and its lock free.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || info.st_uid != getuid() ||
        !(folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)))
      continue;
    const int fd =
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    if (LockOwnedTemporary(fd)) {
      std::error_code ignored;
      if (folder)
        fs::remove_all(path, ignored);
      else
        unlink(path.c_str());
    }
    close(fd);
  }
}

std::string TemporaryParentFailure(const std::string& parent, const std::string& what, int error) {
  std::string reason;
  std::error_code ec;
  if (error == ENOENT || error == ENOTDIR || !fs::is_directory(parent, ec))
    reason = MissingFolderReason(parent);
  else if (error == ENAMETOOLONG)
    reason = "the path " + parent + " is too long for a name in it";
  else
    reason = "it cannot be made in " + parent + ": " + std::strerror(error);
  return "cannot make " + what + ": " + reason + "; TMPDIR names another folder for it";
}
#endif

}  // namespace glyphmill::cli
