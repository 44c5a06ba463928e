// An image from standard input or a pipe (IsStreamedInput), copied into a
// private file the readers can seek in and read again.
#pragma once

#include <string>

namespace glyphmill::cli {

#if !defined(_WIN32)
// The copy holds at most the decode limit (readers of formats that stream
// would hold no more). It is glyphmill-input-<pid>-XXXXXX in TMPDIR, locked
// while this run lives (OwnedTemporaries.h), and removed with the object, or
// by a second Ctrl-C that ends the program before; making one removes the
// copies that killed runs of this user left.
class StreamedInputCopy {
 public:
  StreamedInputCopy() = default;
  StreamedInputCopy(const StreamedInputCopy&) = delete;
  StreamedInputCopy& operator=(const StreamedInputCopy&) = delete;
  ~StreamedInputCopy();

  enum class Filled { Whole, Failed, Stopped };

  // Copies `input` ("-": standard input). Failed with `error` when it cannot;
  // Stopped when a stop signal came while it waited for the input to open or
  // to give more, which ends the wait at once.
  Filled Fill(const std::string& input, std::string& error);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int lockFd_ = -1;
};
#endif

}  // namespace glyphmill::cli
