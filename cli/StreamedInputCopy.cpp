#include "StreamedInputCopy.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ModuleTemporaryFiles.h"
#include "OwnedTemporaries.h"
#include "StopSignals.h"
#include "images/ImageFile.h"
#endif

namespace glyphmill::cli {

#if !defined(_WIN32)
namespace {

constexpr char kInputCopyPrefix[] = "glyphmill-input-";

// The input open for reading. A FIFO is opened without waiting for its
// writer (a blocking open would wait on through every stop signal); the
// reads then wait for it, stoppably.
int OpenInput(const std::string& input) {
  if (input == "-") return STDIN_FILENO;
  return open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

StreamedInputCopy::~StreamedInputCopy() {
  if (!path_.empty()) {
    unlink(path_.c_str());
    DisarmInputCopyRemoval();
  }
  if (lockFd_ >= 0) close(lockFd_);
}

StreamedInputCopy::Filled StreamedInputCopy::Fill(const std::string& input, std::string& error) {
  const int in = OpenInput(input);
  if (in < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return Filled::Failed;
  }
  const std::string parent = TemporaryParent();
  RemoveAbandonedTemporaries(parent, kInputCopyPrefix, TemporaryKind::File);
  const std::string pattern = OwnedTemporaryPattern(parent, kInputCopyPrefix);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    error = TemporaryParentFailure(parent, "the copy glyphmill reads it from", errno);
    if (in != STDIN_FILENO) close(in);
    return Filled::Failed;
  }
  path_ = name.data();
  ArmInputCopyRemoval(path_);
  // A descriptor of its own holds the lock until the copy is removed.
  lockFd_ = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lockFd_ >= 0 && !LockOwnedTemporary(lockFd_)) {
    close(lockFd_);
    lockFd_ = -1;
  }
  uint64_t total = 0;
  std::vector<char> piece(1 << 16);
  Filled filled = Filled::Whole;
  for (;;) {
    // Standard input may be shared with other programs and stays blocking:
    // its read follows the wait's "ready".
    if (!WaitUnlessStopped(in, POLLIN)) {
      filled = Filled::Stopped;
      break;
    }
    const ssize_t got = read(in, piece.data(), piece.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      filled = Filled::Failed;
      break;
    }
    if (got == 0) break;
    total += uint64_t(got);
    if (total > kMaxDecodedBytes) {
      error = "holds more than the 1024 MiB glyphmill takes from standard input or a pipe";
      filled = Filled::Failed;
      break;
    }
    if (write(out, piece.data(), size_t(got)) != got) {
      error = std::string("cannot be kept in ") + path_ + ": " + std::strerror(errno);
      filled = Filled::Failed;
      break;
    }
  }
  if (in != STDIN_FILENO) close(in);
  if (close(out) != 0 && filled == Filled::Whole) {
    error = std::string("cannot be kept in ") + path_ + ": " + std::strerror(errno);
    filled = Filled::Failed;
  }
  return filled;
}
#endif

}  // namespace glyphmill::cli
