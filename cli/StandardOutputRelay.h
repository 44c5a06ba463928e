// The text of -o - on its way to standard output: the private folder the
// module writes it in, the relay that sends it on as it comes, and the end
// of the program when standard output's reader has gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TextColours.h"

namespace glyphmill::cli {

// A private folder for text on its way to standard output, named
// glyphmill-stdout-<pid>-XXXXXX and locked while this run lives
// (OwnedTemporaries.h); removed with the object, or by a second Ctrl-C that
// ends the program before. Making one removes the folders that killed runs
// of this user left.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  // Makes the folder for the text of `documentName`; false (with `error`,
  // which names the folder TMPDIR gives and why) when it cannot, or when the
  // paths of the text and of the module's temporary file in it would be
  // longer than the module takes.
  bool Make(const std::string& documentName, std::string& error);

  const std::string& Path() const { return path_; }  // empty: none

 private:
  std::string path_;
  int lockFd_ = -1;
};

// The text of -o - on its way to standard output. The module writes its
// temporary file, the only file in the private folder; the relay opens it at
// the first progress report and keeps that descriptor, copies what has been
// written at each progress report and band request, and frees the part it
// copied by punching a hole in the file, so the folder holds hardly more than
// a band of text at any time. After start it copies the rest: the module
// renames its file at the end, and the descriptor still reads it.
//
// Where the file system cannot punch holes, the text is still streamed as
// it is written, but the file keeps all of it until the export ends, and the
// folder needs room for the whole text.
//
// On Linux the text goes from the file to standard output inside the kernel,
// without passing through the program: spliced into a pipe, copied with
// copy_file_range into a regular file, sent with sendfile to a terminal or
// another device; the plain copy through a buffer is kept for the first line
// (whose length counts the lines sent, every line being as long) and for
// whatever refuses those calls (a file opened to append, a socket).
//
// A reader that takes nothing holds the export where it is, until a stop
// signal comes: the relay waits for standard output with the stop signals let
// in only during the wait (WaitUnlessStopped), so one that comes ends the
// wait, where a blocking write would be restarted (SA_RESTART) and go on
// waiting.
//
// With `colours` (--color), the text goes out with the escapes that colour
// its characters (TextColours.h).
class StandardOutputRelay {
 public:
  explicit StandardOutputRelay(std::string folder, std::shared_ptr<TextColours> colours = nullptr)
      : folder_(std::move(folder)), colours_(std::move(colours)) {}
  StandardOutputRelay(const StandardOutputRelay&) = delete;
  StandardOutputRelay& operator=(const StandardOutputRelay&) = delete;
  ~StandardOutputRelay();

  // Opens the module's file in the private folder when it is not open yet
  // and it is there.
  void Open();

  // Copies what the module wrote since the last call: at least `atLeast`
  // bytes of it, or nothing. False once standard output failed.
  bool Pump(off_t atLeast = 1);

  // After start returned: copies the rest, from the file kept open, or from
  // `path` when the relay never found the file (a save dialog chose another
  // folder).
  bool Finish(const std::string& path);

  bool Failed() const { return failed_; }
  // Standard output's reader went away (EPIPE).
  bool ReaderGone() const { return readerGone_; }
  const std::string& Error() const { return error_; }
  // Whole lines on standard output.
  int64_t LinesSent() const { return lineLength_ > 0 ? sent_ / lineLength_ : lines_; }

 private:
#if !defined(_WIN32)
  // How the text goes to standard output, chosen by its kind at the first copy.
  enum class Transfer { Unchosen, Splice, CopyRange, SendFile, Plain };
  enum class Sent { All, Failed, Refused };

  // Copies from `fd`'s position to its end.
  bool CopyFrom(int fd);
  // The plain copy: read into the buffer, written out.
  bool CopyPlain(int fd);
  // The same inside the kernel; Refused when standard output does not take
  // the transfer chosen (then the plain copy goes on from where it stopped).
  Sent CopyInKernel(int fd);
  static Transfer ChooseTransfer();
  // Waits until standard output takes more; false when the run is to stop.
  static bool WaitForStandardOutput();
  bool WriteOut(const char* data, size_t size);
  // The module's text as it goes out: coloured with colours_.
  bool SendOn(const char* data, size_t size);
  // Punches out the whole blocks copied since the last call; the module's
  // writes go on at its own position, after them.
  void FreeCopied();
#else
  bool CopyFile(const std::string& path);
#endif

  std::string folder_;
  int fd_ = -1;
  off_t blockSize_ = 4096;
  off_t copied_ = 0;   // bytes of the module's file sent on
  off_t punched_ = 0;  // bytes of it freed
  bool punch_ = true;
  bool failed_ = false;
  bool readerGone_ = false;
  int64_t lines_ = 0;       // the line feeds the plain copy sent
  int64_t sent_ = 0;        // bytes on standard output
  int64_t lineLength_ = 0;  // the first line's, with its line feed; 0 until sent
#if !defined(_WIN32)
  Transfer transfer_ = Transfer::Unchosen;
#endif
  std::string error_;
  std::unique_ptr<char[]> buffer_;  // the plain copy's, left unfilled until read into
  size_t bufferSize_ = 0;
  std::shared_ptr<TextColours> colours_;
  std::string coloured_;
};

// What the relay lets wait in the private file between two band requests
// before it copies at a progress report.
constexpr off_t kRelayChunk = 64 * 1024;

// Ends the program as a write to a closed pipe does by default: quietly,
// killed by SIGPIPE (a shell reports 141). The command ignores SIGPIPE to
// see EPIPE and clean up first; call this once nothing is left to remove.
[[noreturn]] void EndForClosedOutput();

}  // namespace glyphmill::cli
