// Files: OpenFile, CreateFileA, DeleteFileA, MoveFileExA, _lwrite and
// _lclose over POSIX descriptors.
//
// Windows rules that the module relies on and POSIX lacks are emulated here:
// - share modes: every handle holds a flock() on its file for its whole life,
//   exclusive for OF_SHARE_EXCLUSIVE (and the deny modes), shared otherwise;
//   a delete or an open that conflicts fails with a sharing violation (32);
// - a read-only file (no write permission bits) is neither deleted nor opened
//   for writing (5), whoever runs the process;
// - a folder is not a file (5);
// - a replace (MoveFileExA) fails when the file it would replace is
//   read-only, a folder, or open through any handle (5), or when the file it
//   moves is open (32);
// - a path of more than MAX_PATH - 1 characters is refused (206);
// - a file cannot vanish while open: when a file open for writing was
//   removed meanwhile (its folder deleted), closing it fails (2), as the
//   written bytes are lost.
// Only regular files are ever opened, written or removed: a device, fifo,
// socket or symbolic link at the path is refused with access denied (5), so
// that no export can write to or remove something like /dev/stdout.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "win32/standin/StandInInternal.h"

using win32_standin::SetLastErrorCode;
using win32_standin::TakeFault;

namespace {

constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorGenFailure = 31;

constexpr UINT kAccessMask = 0x0003u;
constexpr UINT kShareMask = 0x0070u;
constexpr UINT kShareDenyNone = 0x0040u;
constexpr UINT kParseOnly = 0x0100u;

bool ParentFolderExists(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;  // the current folder
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat info {};
  return stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The Windows code for a failed POSIX call on `path`.
DWORD ErrorForErrno(int error, const std::string& path) {
  switch (error) {
    case ENOENT: return ParentFolderExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EWOULDBLOCK:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return kErrorGenFailure;
  }
}

bool IsReadOnly(const struct stat& info) { return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

HFILE Fail(OFSTRUCT* reopen, DWORD code) {
  reopen->nErrCode = WORD(code);
  SetLastErrorCode(code);
  return HFILE_ERROR;
}

// Checks what stands at `path` before anything is opened: only a regular
// file may be touched. `exists` tells whether anything is there.
DWORD CheckTarget(const std::string& path, bool forWriting, bool& exists, struct stat& info) {
  exists = false;
  if (lstat(path.c_str(), &info) != 0) return ErrorForErrno(errno, path);
  exists = true;
  if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
  if (forWriting && IsReadOnly(info)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An open descriptor that is never 0: HFILE 0 means "no file" to callers.
int AwayFromZero(int fd) {
  if (fd != 0) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

DWORD DeleteRegularFile(const std::string& path) {
  bool exists = false;
  struct stat before {};
  if (const DWORD refused = CheckTarget(path, true, exists, before); refused != ERROR_SUCCESS) return refused;
  // Windows refuses to delete a file that another handle has open without
  // delete sharing; the handles' locks show that. A file that cannot be
  // opened at all has no handle of ours and is left to unlink() to judge.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, before)) {
      close(fd);
      return ERROR_ACCESS_DENIED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const DWORD code = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorForErrno(errno, path);
      close(fd);
      return code;
    }
  } else if (errno == ELOOP) {
    return ERROR_ACCESS_DENIED;  // became a symbolic link meanwhile
  }
  const int removed = unlink(path.c_str());
  const int saved = errno;
  if (fd >= 0) close(fd);
  return removed == 0 ? DWORD(ERROR_SUCCESS) : ErrorForErrno(saved, path);
}

// Opens a regular file by the OpenFile style; on failure returns -1 and sets
// `code`. `createNew` (with OF_CREATE) never opens what is there already: any
// entry at the path, a symbolic link too, fails with 80.
int OpenRegularFile(const std::string& path, UINT style, DWORD& code, bool createNew = false) {
  const bool create = (style & OF_CREATE) != 0;
  const UINT access = style & kAccessMask;
  const bool forWriting = create || access == OF_WRITE || access == OF_READWRITE;
  bool exists = false;
  struct stat before {};
  code = CheckTarget(path, forWriting, exists, before);
  if (createNew && exists) {
    code = ERROR_FILE_EXISTS;
    return -1;
  }
  if (code != ERROR_SUCCESS && !(create && !exists && code == ERROR_FILE_NOT_FOUND)) return -1;

  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  flags |= access == OF_WRITE ? O_WRONLY : access == OF_READWRITE ? O_RDWR : create ? O_WRONLY : O_RDONLY;
  // Never O_TRUNC: the file is cut only once the share lock is held, so a
  // file that another handle holds stays whole.
  bool createdNow = false;
  int fd = -1;
  if (create && !exists) {
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    createdNow = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      if (createNew) {
        code = ERROR_FILE_EXISTS;
        return -1;
      }
      fd = open(path.c_str(), flags);  // appeared meanwhile; checked below
    }
  } else {
    fd = open(path.c_str(), flags);
  }
  if (fd < 0) {
    code = errno == ELOOP ? DWORD(ERROR_ACCESS_DENIED) : ErrorForErrno(errno, path);
    return -1;
  }
  const auto give_up = [&](DWORD failure) {
    if (fd >= 0) close(fd);
    if (createdNow) unlink(path.c_str());
    code = failure;
    return -1;
  };
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return give_up(ERROR_ACCESS_DENIED);
  if (!createdNow && ((forWriting && IsReadOnly(opened)) || (exists && !SameFile(opened, before))))
    return give_up(ERROR_ACCESS_DENIED);
  fd = AwayFromZero(fd);
  if (fd < 0) return give_up(ErrorForErrno(errno, path));
  const UINT share = style & kShareMask;
  const int lock = share == 0 || share == kShareDenyNone ? LOCK_SH : LOCK_EX;
  if (flock(fd, lock | LOCK_NB) != 0)
    return give_up(errno == EWOULDBLOCK ? DWORD(ERROR_SHARING_VIOLATION) : ErrorForErrno(errno, path));
  if (create && ftruncate(fd, 0) != 0) return give_up(ErrorForErrno(errno, path));
  const int current = fcntl(fd, F_GETFL);
  if (current >= 0) fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  code = ERROR_SUCCESS;
  return fd;
}

// Waits until `fd` takes more bytes (a descriptor in non-blocking mode).
bool WaitWritable(int fd) {
  pollfd waiter{fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&waiter, 1, -1);
    if (ready > 0) return (waiter.revents & POLLNVAL) == 0;  // an error shows in the next write
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Writes all `bytes`, retrying short writes; false on failure.
bool WriteAll(int fd, const char* data, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t written = write(fd, data + done, bytes - done);
    if (written > 0) {
      done += size_t(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd)) return false;
    } else {
      if (written == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

// Windows takes paths of at most MAX_PATH - 1 characters in these calls.
bool TooLong(const char* path) { return std::strlen(path) >= _MAX_PATH; }

int DescriptorOf(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// Holds an exclusive lock on the regular file at `path` (already checked with
// lstat as `info`); ERROR_SUCCESS with the descriptor in `fd`, or the code
// for a file that another handle holds (`heldCode`).
DWORD LockForReplace(const std::string& path, const struct stat& info, DWORD heldCode, int& fd) {
  fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? DWORD(ERROR_ACCESS_DENIED) : ErrorForErrno(errno, path);
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, info)) {
    close(fd);
    fd = -1;
    return ERROR_ACCESS_DENIED;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const DWORD code = errno == EWOULDBLOCK ? heldCode : ErrorForErrno(errno, path);
    close(fd);
    fd = -1;
    return code;
  }
  return ERROR_SUCCESS;
}

// MoveFileExA's work on two checked paths.
DWORD MoveRegularFile(const std::string& from, const std::string& to, bool replaceExisting) {
  struct stat source {};
  if (lstat(from.c_str(), &source) != 0) return ErrorForErrno(errno, from);
  if (!S_ISREG(source.st_mode)) return ERROR_ACCESS_DENIED;
  int sourceFd = -1, targetFd = -1;
  // Both locks are held across the rename, so no handle of ours opens either
  // file between the check and the move.
  if (const DWORD code = LockForReplace(from, source, ERROR_SHARING_VIOLATION, sourceFd); code != ERROR_SUCCESS)
    return code;
  struct stat target {};
  DWORD code = ERROR_SUCCESS;
  if (lstat(to.c_str(), &target) == 0) {
    if (!replaceExisting)
      code = ERROR_ALREADY_EXISTS;
    else if (!S_ISREG(target.st_mode) || IsReadOnly(target))
      code = ERROR_ACCESS_DENIED;
    else
      code = LockForReplace(to, target, ERROR_ACCESS_DENIED, targetFd);
  } else if (errno != ENOENT) {
    code = ErrorForErrno(errno, to);
  } else if (!ParentFolderExists(to)) {
    code = ERROR_PATH_NOT_FOUND;
  }
  if (code == ERROR_SUCCESS && rename(from.c_str(), to.c_str()) != 0) code = ErrorForErrno(errno, to);
  if (targetFd >= 0) close(targetFd);
  close(sourceFd);
  return code;
}

DWORD WriteErrorCode(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_WRITE_FAULT;
  }
}

}  // namespace

extern "C" HFILE GM_WINAPI OpenFile(LPCSTR fileName, OFSTRUCT* reopen, UINT style) {
  if (reopen == nullptr) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return HFILE_ERROR;
  }
  reopen->cBytes = BYTE(sizeof(OFSTRUCT));
  reopen->fFixedDisk = 1;
  reopen->nErrCode = ERROR_SUCCESS;
  reopen->Reserved1 = 0;
  reopen->Reserved2 = 0;
  if (fileName == nullptr) return Fail(reopen, ERROR_INVALID_PARAMETER);
  const std::string path(fileName);
  const size_t kept = path.size() < sizeof(reopen->szPathName) ? path.size() : sizeof(reopen->szPathName) - 1;
  std::memcpy(reopen->szPathName, path.data(), kept);
  reopen->szPathName[kept] = '\0';
  // The record keeps the path it names, so a longer path fails, as on Windows.
  if (path.size() >= sizeof(reopen->szPathName)) return Fail(reopen, ERROR_INVALID_DATA);

  if (TakeFault(&Win32StandInFaults::failOpenAt)) return Fail(reopen, ERROR_ACCESS_DENIED);
  if ((style & kParseOnly) != 0 && (style & OF_DELETE) == 0) return 0;
  if (path.empty()) return Fail(reopen, ERROR_PATH_NOT_FOUND);

  if ((style & OF_DELETE) != 0) {
    const DWORD code = DeleteRegularFile(path);
    return code == ERROR_SUCCESS ? 1 : Fail(reopen, code);
  }
  DWORD code = ERROR_SUCCESS;
  const int fd = OpenRegularFile(path, (style & OF_EXIST) != 0 ? (style & kShareMask) : style, code);
  if (fd < 0) return Fail(reopen, code);
  if ((style & OF_EXIST) != 0) {
    close(fd);
    return 1;
  }
  return fd;
}

extern "C" BOOL GM_WINAPI DeleteFileA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (TakeFault(&Win32StandInFaults::failOpenAt)) {
    SetLastErrorCode(ERROR_ACCESS_DENIED);
    return 0;
  }
  const std::string path(fileName);
  const DWORD code = path.empty()        ? DWORD(ERROR_PATH_NOT_FOUND)
                     : TooLong(fileName) ? DWORD(ERROR_FILENAME_EXCED_RANGE)
                                         : DeleteRegularFile(path);
  SetLastErrorCode(code);
  return code == ERROR_SUCCESS ? 1 : 0;
}

// Only what the module asks of it: GENERIC_WRITE, no sharing, and
// CREATE_ALWAYS (OpenFile's OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE),
// CREATE_NEW (the same, but never opening a file that is there) or
// OPEN_EXISTING (OF_WRITE | OF_SHARE_EXCLUSIVE). The handle is the
// descriptor, so _lwrite and _lclose take it as an HFILE, as on Windows.
extern "C" HANDLE GM_WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD share, void* security, DWORD creation,
                                        DWORD flags, HANDLE templateFile) {
  (void)flags;
  if (fileName == nullptr || access != GENERIC_WRITE || share != 0 || security != nullptr ||
      (creation != CREATE_ALWAYS && creation != CREATE_NEW && creation != OPEN_EXISTING) || templateFile != nullptr) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (TakeFault(&Win32StandInFaults::failOpenAt)) {
    SetLastErrorCode(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (TooLong(fileName)) {
    SetLastErrorCode(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path(fileName);
  const UINT style =
      creation == OPEN_EXISTING ? OF_WRITE | OF_SHARE_EXCLUSIVE : OF_CREATE | OF_WRITE | OF_SHARE_EXCLUSIVE;
  DWORD code = ERROR_PATH_NOT_FOUND;
  const int fd = path.empty() ? -1 : OpenRegularFile(path, style, code, creation == CREATE_NEW);
  SetLastErrorCode(code);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

extern "C" DWORD GM_WINAPI GetFileType(HANDLE file) {
  struct stat info {};
  if (file == INVALID_HANDLE_VALUE || fstat(DescriptorOf(file), &info) != 0) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastErrorCode(ERROR_SUCCESS);
  if (S_ISREG(info.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(info.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

extern "C" BOOL GM_WINAPI CloseHandle(HANDLE object) {
  if (object == INVALID_HANDLE_VALUE || object == nullptr || close(DescriptorOf(object)) != 0) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

extern "C" BOOL GM_WINAPI MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
  if (existingFileName == nullptr || newFileName == nullptr || (flags & ~DWORD(MOVEFILE_REPLACE_EXISTING)) != 0) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (TakeFault(&Win32StandInFaults::failOpenAt)) {
    SetLastErrorCode(ERROR_ACCESS_DENIED);
    return 0;
  }
  DWORD code = ERROR_SUCCESS;
  if (*existingFileName == '\0' || *newFileName == '\0')
    code = ERROR_PATH_NOT_FOUND;
  else if (TooLong(existingFileName) || TooLong(newFileName))
    code = ERROR_FILENAME_EXCED_RANGE;
  else
    code = MoveRegularFile(existingFileName, newFileName, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
  SetLastErrorCode(code);
  return code == ERROR_SUCCESS ? 1 : 0;
}

extern "C" DWORD GM_WINAPI GetCurrentProcessId(void) { return DWORD(getpid()); }

extern "C" UINT GM_WINAPI _lwrite(HFILE file, LPCSTR buffer, UINT bytes) {
  // Both counters count every call.
  const bool failWrite = TakeFault(&Win32StandInFaults::failWriteAt);
  const bool shortWrite = TakeFault(&Win32StandInFaults::shortWriteAt);
  if (file <= 0) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return UINT(HFILE_ERROR);
  }
  if (buffer == nullptr && bytes > 0) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return UINT(HFILE_ERROR);
  }
  if (failWrite) {
    SetLastErrorCode(ERROR_WRITE_FAULT);
    return UINT(HFILE_ERROR);
  }
  if (bytes == 0) {
    // As on Windows, writing nothing sets the end of the file at the current position.
    struct stat info {};
    if (fstat(file, &info) != 0) {
      SetLastErrorCode(ERROR_INVALID_HANDLE);
      return UINT(HFILE_ERROR);
    }
    if (S_ISREG(info.st_mode)) {
      const off_t position = lseek(file, 0, SEEK_CUR);
      if (position < 0 || ftruncate(file, position) != 0) {
        SetLastErrorCode(WriteErrorCode(errno));
        return UINT(HFILE_ERROR);
      }
    }
    return 0;
  }
  UINT wanted = bytes;
  if (shortWrite) wanted = bytes / 2;
  if (!WriteAll(file, buffer, wanted)) {
    SetLastErrorCode(WriteErrorCode(errno));
    return UINT(HFILE_ERROR);
  }
  return wanted;
}

extern "C" HFILE GM_WINAPI _lclose(HFILE file) {
  const bool failClose = TakeFault(&Win32StandInFaults::failCloseAt);
  if (file <= 0) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return HFILE_ERROR;
  }
  // A file written through this handle and removed while open (its folder
  // deleted, say) has lost what was written; Windows forbids that removal,
  // so the close reports the loss instead of a success.
  bool lost = false;
  struct stat info {};
  const int access = fcntl(file, F_GETFL);
  if (access >= 0 && (access & O_ACCMODE) != O_RDONLY && fstat(file, &info) == 0 && S_ISREG(info.st_mode))
    lost = info.st_nlink == 0;
  // close() releases the descriptor even when it reports an error; never retry.
  const int closed = close(file);
  const int saved = errno;
  if (failClose) {
    SetLastErrorCode(ERROR_WRITE_FAULT);
    return HFILE_ERROR;
  }
  if (closed != 0) {
    SetLastErrorCode(saved == EBADF ? DWORD(ERROR_INVALID_HANDLE) : WriteErrorCode(saved));
    return HFILE_ERROR;
  }
  if (lost) {
    SetLastErrorCode(ERROR_FILE_NOT_FOUND);
    return HFILE_ERROR;
  }
  return 0;
}
