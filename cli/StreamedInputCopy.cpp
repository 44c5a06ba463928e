#include "StreamedInputCopy.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StopSignals.h"
#include "images/ImageFile.h"
#endif

namespace glyphmill::cli {

#if !defined(_WIN32)
StreamedInputCopy::~StreamedInputCopy() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool StreamedInputCopy::Fill(const std::string& input, std::string& error) {
  const int in = input == "-" ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/glyphmill-input-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    error = std::string("cannot make a temporary file for it: ") + std::strerror(errno);
    if (in != STDIN_FILENO) close(in);
    return false;
  }
  path_ = name.data();
  uint64_t total = 0;
  std::vector<char> piece(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) {
      if (StopRequested()) break;
      continue;
    }
    if (got < 0) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    total += uint64_t(got);
    if (total > kMaxDecodedBytes) {
      error = "holds more than the 1024 MiB glyphmill takes from standard input or a pipe";
      ok = false;
      break;
    }
    if (write(out, piece.data(), size_t(got)) != got) {
      error = std::string("cannot be kept in ") + path_ + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  if (in != STDIN_FILENO) close(in);
  if (close(out) != 0 && ok) {
    error = std::string("cannot be kept in ") + path_ + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}
#endif

}  // namespace glyphmill::cli
