#include "gmhost/OutputFailure.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "gmhost/TemporaryFiles.h"

namespace fs = std::filesystem;

namespace gmhost {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

#if !defined(_WIN32)
// Why the target itself, which exists, is not replaced; empty when nothing
// about it shows.
std::string ExistingTargetReason(const std::string& target) {
  struct stat info {};
  if (lstat(target.c_str(), &info) != 0) return {};
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link, and the module writes only regular files";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  // The module's file calls, as on Windows, neither delete nor write a file
  // without write permission bits, whoever runs the program.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return "the old file is read-only";
  // Open files hold a lock on them there, and a file someone holds is not
  // deleted; a lock we can take shows no one holds it now.
  const int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (held) return "another program holds it open";
  }
  return {};
}
#endif

}  // namespace

std::string TargetFolder(const std::string& target) {
  const size_t start = target.size() >= 2 && target[1] == ':' ? 2 : 0;
  size_t end = start;
  for (size_t i = start; i < target.size(); ++i)
    if (IsSeparator(target[i])) end = i + 1;
  return end == 0 ? std::string(".") : target.substr(0, end);
}

std::string MissingFolderReason(const std::string& folder) {
  std::string bare = folder;
  while (bare.size() > 1 && IsSeparator(bare.back())) bare.pop_back();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(bare, ec))) return bare + " is not a folder";
  return "the folder " + folder + " does not exist";
}

std::string OutputFailureReason(const std::string& target) {
  if (target.empty()) return {};
  const std::string folder = TargetFolder(target);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return MissingFolderReason(folder);
#if !defined(_WIN32)
  if (ModuleTemporaryPaths(target, static_cast<unsigned long>(getpid())).empty())
    return "the path leaves no room for the temporary file the text is written to first (at most 259 characters)";
  struct statvfs volume {};
  if ((statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) ||
      (access(folder.c_str(), W_OK) != 0 && errno == EROFS)) {
    return "the folder is on a read-only file system";
  }
  std::string reason = ExistingTargetReason(target);
  if (!reason.empty()) return reason;
  if (access(folder.c_str(), W_OK) != 0 && errno == EACCES) return "the folder " + folder + " is not writable";
#endif
  return {};
}

bool FileSystemFull(const std::string& path) {
#if !defined(_WIN32)
  struct statvfs volume {};
  return statvfs(path.c_str(), &volume) == 0 &&
         static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize < (1ull << 20);
#else
  (void)path;
  return false;
#endif
}

}  // namespace gmhost
