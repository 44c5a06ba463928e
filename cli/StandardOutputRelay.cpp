#include "StandardOutputRelay.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include "ModuleTemporaryFiles.h"
#include "OutputPlan.h"
#include "OwnedTemporaries.h"
#include "StopSignals.h"

namespace fs = std::filesystem;

namespace glyphmill::cli {
namespace {

#if !defined(_WIN32)
constexpr char kPrivateFolderPrefix[] = "glyphmill-stdout-";
constexpr char kPrivateFolderWhat[] = "the private folder the text passes through on its way to standard output";
#endif

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    DisarmPrivateFolderRemoval();
  }
#if !defined(_WIN32)
  if (lockFd_ >= 0) close(lockFd_);
#endif
}

bool PrivateFolder::Make(const std::string& documentName, std::string& error) {
#if !defined(_WIN32)
  const std::string parent = TemporaryParent();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    error = TemporaryParentFailure(parent, kPrivateFolderWhat, ENOTDIR);
    return false;
  }
  RemoveAbandonedTemporaries(parent, kPrivateFolderPrefix, TemporaryKind::Folder);
  const std::string pattern = OwnedTemporaryPattern(parent, kPrivateFolderPrefix);
  // The module writes the text in the folder under the document's name, and
  // its temporary file beside it: both must fit the paths it takes.
  const std::string text = pattern + "/" + SplitModulePath(documentName).base + ".txt";
  if (text.size() >= kMaxModulePath || ModuleTemporaryPaths(text, static_cast<unsigned long>(getpid())).empty()) {
    error = "cannot make " + std::string(kPrivateFolderWhat) + ": in " + parent + " the path of the text would have " +
            std::to_string(text.size()) + " characters, more than the module takes (" +
            std::to_string(kMaxModulePath - 1) + "); TMPDIR names another folder for it";
    return false;
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    error = TemporaryParentFailure(parent, kPrivateFolderWhat, errno);
    return false;
  }
  path_ = buffer.data();
  lockFd_ = open(buffer.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lockFd_ >= 0 && !LockOwnedTemporary(lockFd_)) {
    close(lockFd_);
    lockFd_ = -1;
  }
  return true;
#else
  (void)documentName;
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec) / ("glyphmill-stdout-" + std::to_string(std::rand()));
  if (!fs::create_directory(folder, ec)) {
    error = "cannot make a temporary folder";
    return false;
  }
  path_ = folder.string();
  return true;
#endif
}

StandardOutputRelay::~StandardOutputRelay() {
#if !defined(_WIN32)
  if (fd_ >= 0) close(fd_);
#endif
}

void StandardOutputRelay::Open() {
#if !defined(_WIN32)
  if (fd_ >= 0 || folder_.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    // Read and write: a hole is punched only through a descriptor open for writing.
    const int fd = open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      fd_ = fd;
      const int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
      blockSize_ = info.st_blksize > 0 ? off_t(info.st_blksize) : 4096;
      return;
    }
    close(fd);
  }
#endif
}

bool StandardOutputRelay::Pump(off_t atLeast) {
#if !defined(_WIN32)
  if (failed_ || fd_ < 0) return !failed_;
  if (atLeast > 1) {
    struct stat info {};
    if (fstat(fd_, &info) != 0 || info.st_size - copied_ < atLeast) return true;
  }
  if (!CopyFrom(fd_)) return false;
  FreeCopied();
#else
  (void)atLeast;
#endif
  return !failed_;
}

bool StandardOutputRelay::Finish(const std::string& path) {
  if (failed_) return false;
#if !defined(_WIN32)
  Open();
  if (fd_ >= 0) return CopyFrom(fd_);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "the text cannot be read back: " + std::string(std::strerror(errno));
    failed_ = true;
    return false;
  }
  const bool ok = CopyFrom(fd);
  close(fd);
  return ok;
#else
  return CopyFile(path);
#endif
}

#if !defined(_WIN32)
bool StandardOutputRelay::CopyFrom(int fd) {
  if (transfer_ == Transfer::Unchosen) {
    // Nothing else of the run writes to standard output; whatever stdio holds goes first.
    std::fflush(stdout);
    // Coloured text is made in the program: it goes through the buffer.
    transfer_ = colours_ ? Transfer::Plain : ChooseTransfer();
  }
  // The first line goes through the buffer, to learn its length.
  if (transfer_ != Transfer::Plain && lineLength_ > 0) {
    switch (CopyInKernel(fd)) {
      case Sent::All: return true;
      case Sent::Failed: return false;
      case Sent::Refused: transfer_ = Transfer::Plain; break;
    }
  }
  return CopyPlain(fd);
}

StandardOutputRelay::Transfer StandardOutputRelay::ChooseTransfer() {
#if defined(__linux__)
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0) return Transfer::Plain;
  if (S_ISFIFO(info.st_mode)) return Transfer::Splice;
  // Appending, copy_file_range and sendfile refuse the file (EBADF, EINVAL).
  if (S_ISREG(info.st_mode)) return (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) ? Transfer::Plain : Transfer::CopyRange;
  // A socket keeps the pages sendfile hands it until they are acknowledged,
  // and the relay punches them out of the file: a socket gets copies.
  if (S_ISCHR(info.st_mode)) return Transfer::SendFile;
#endif
  return Transfer::Plain;
}

StandardOutputRelay::Sent StandardOutputRelay::CopyInKernel(int fd) {
#if defined(__linux__)
  constexpr size_t kMostAtOnce = size_t(1) << 20;
  for (;;) {
    if (!WaitForStandardOutput()) {
      failed_ = true;
      error_ = "stopped";
      return Sent::Failed;
    }
    ssize_t n = -1;
    switch (transfer_) {
      case Transfer::Splice:
        // Not blocking on the pipe: a full one is waited for above, where a
        // stop signal ends the wait.
        n = splice(fd, nullptr, STDOUT_FILENO, nullptr, kMostAtOnce, SPLICE_F_NONBLOCK);
        break;
      case Transfer::CopyRange: n = copy_file_range(fd, nullptr, STDOUT_FILENO, nullptr, kMostAtOnce, 0); break;
      case Transfer::SendFile: n = sendfile(STDOUT_FILENO, fd, nullptr, kMostAtOnce); break;
      default: return Sent::Refused;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EBADF))
      return Sent::Refused;  // the plain copy goes on from the same position, or reports the failure
    if (n < 0) {
      readerGone_ = errno == EPIPE;
      error_ = "writing to standard output failed: " + std::string(std::strerror(errno));
      failed_ = true;
      return Sent::Failed;
    }
    if (n == 0) return Sent::All;
    sent_ += n;
    if (fd == fd_) copied_ += n;
  }
#else
  (void)fd;
  return Sent::Refused;
#endif
}

bool StandardOutputRelay::CopyPlain(int fd) {
  if (!buffer_) {
    // A small buffer while only the first line is to go this way.
    bufferSize_ = transfer_ == Transfer::Plain ? size_t(1) << 20 : size_t(1) << 16;
    buffer_.reset(new char[bufferSize_]);
  } else if (transfer_ == Transfer::Plain && bufferSize_ < (size_t(1) << 20)) {
    bufferSize_ = size_t(1) << 20;
    buffer_.reset(new char[bufferSize_]);
  }
  for (;;) {
    const ssize_t n = read(fd, buffer_.get(), bufferSize_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = "the text cannot be read back: " + std::string(std::strerror(errno));
      failed_ = true;
      return false;
    }
    if (n == 0) return true;
    if (lineLength_ == 0) {
      const void* feed = std::memchr(buffer_.get(), '\n', size_t(n));
      if (feed) lineLength_ = sent_ + (static_cast<const char*>(feed) - buffer_.get()) + 1;
    }
    if (!SendOn(buffer_.get(), size_t(n))) return false;
    if (fd == fd_) copied_ += n;
    if (lineLength_ > 0 && transfer_ != Transfer::Plain) return CopyFrom(fd);
  }
}

bool StandardOutputRelay::WaitForStandardOutput() { return WaitUnlessStopped(STDOUT_FILENO, POLLOUT); }

bool StandardOutputRelay::SendOn(const char* data, size_t size) {
  if (!colours_) return WriteOut(data, size);
  coloured_.clear();
  colours_->Colour(data, size, coloured_);
  return WriteOut(coloured_.data(), coloured_.size());
}

bool StandardOutputRelay::WriteOut(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // Standard output taking some now, the write returns at the next
    // signal with what it wrote, and the wait after it sees the stop.
    if (!WaitForStandardOutput()) {
      failed_ = true;
      error_ = "stopped";
      return false;
    }
    const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int why = n < 0 ? errno : EIO;
      readerGone_ = why == EPIPE;
      error_ = "writing to standard output failed: " + std::string(std::strerror(why));
      failed_ = true;
      return false;
    }
    lines_ += std::count(data + done, data + done + n, '\n');
    sent_ += n;
    done += size_t(n);
  }
  return true;
}

void StandardOutputRelay::FreeCopied() {
  if (!punch_) return;
  // Spliced text is the file's own pages, lent to the pipe (and to any pipe
  // its reader splices them on to): only what the reader took from ours is
  // punched out, in whole 2 MiB steps, so that a large page of the file is
  // dropped whole and never zeroed in part under a pipe that still holds it.
  off_t taken = copied_;
  off_t unit = blockSize_;
#if defined(__linux__)
  if (transfer_ == Transfer::Splice) {
    int inPipe = 0;
    if (ioctl(STDOUT_FILENO, FIONREAD, &inPipe) != 0) return;
    taken -= std::min<off_t>(taken, inPipe);
    unit = std::max<off_t>(blockSize_, off_t(2) << 20);
  }
#endif
  const off_t end = taken / unit * unit;
  if (end <= punched_) return;
#if defined(__linux__)
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched_, end - punched_) == 0) {
    punched_ = end;
    return;
  }
#endif
  punch_ = false;  // not on this file system: the file keeps the text until the end
}
#else
bool StandardOutputRelay::CopyFile(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    error_ = "the text cannot be read back: " + std::string(std::strerror(errno));
    failed_ = true;
    return false;
  }
  // The text's lines end in a single line feed, as in the file: standard
  // output in text mode would write each as CR LF. Binary for the copy only;
  // standard error, and anything printed after, keep the console's text mode.
  std::fflush(stdout);
  const int textMode = _setmode(_fileno(stdout), _O_BINARY);
  std::vector<char> buffer(1 << 16);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    const char* data = buffer.data();
    size_t size = n;
    if (colours_) {
      coloured_.clear();
      colours_->Colour(buffer.data(), n, coloured_);
      data = coloured_.data();
      size = coloured_.size();
    }
    if (std::fwrite(data, 1, size, stdout) != size) {
      failed_ = true;
      break;
    }
  }
  const bool readFailed = !failed_ && std::ferror(in);
  std::fclose(in);
  if (std::fflush(stdout) != 0) failed_ = true;
  const int writeErrno = errno;
  if (textMode != -1) _setmode(_fileno(stdout), textMode);
  if (readFailed) {
    error_ = "the text cannot be read back";
    failed_ = true;
    return false;
  }
  if (failed_) error_ = "writing to standard output failed: " + std::string(std::strerror(writeErrno));
  return !failed_;
}
#endif

void EndForClosedOutput() {
  std::fflush(stderr);
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
#endif
  std::_Exit(128 + 13);
}

}  // namespace glyphmill::cli
