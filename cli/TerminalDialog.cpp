#include "TerminalDialog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#if !defined(_WIN32)
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace glyphmill::cli {

#if !defined(_WIN32)
namespace {

void Say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

enum class Read { Byte, End, Stop };

// Waits for standard input with the stop signals held back, and lets them in
// only while it waits (pselect), so that one arriving at any moment wakes the
// wait: a read would be restarted by the handlers' SA_RESTART and go on
// waiting for a key. Stop when `stop` says the run is to stop.
Read WaitForInput(const StopQuestion& stop) {
  sigset_t held, before;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  Read result = Read::Byte;
  for (;;) {
    if (stop()) {
      result = Read::Stop;
      break;
    }
    fd_set input;
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    const int ready = pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr, &before);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;  // a failure shows in the read
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

Read ReadByte(unsigned char& byte, const StopQuestion& stop) {
  for (;;) {
    if (stop && WaitForInput(stop) == Read::Stop) return Read::Stop;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) return Read::Byte;
    if (n < 0 && errno == EINTR) continue;
    return Read::End;
  }
}

bool ByteWaiting(int milliseconds) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return poll(&fd, 1, milliseconds) > 0;
}

// Puts the terminal in character mode for the life of the object.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= tcflag_t(~(ICRNL | IXON));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

void EraseLastCharacter(std::string& text) {
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;  // stop at the first byte of a UTF-8 sequence
  }
}

// How an answer ended without one.
enum class NoAnswer { Cancelled, CtrlC, Stopped };

// One answer: the edited line (from a pipe: the line, or the proposal
// `initial` for an empty one), or none when the user cancelled, the input
// ended or a stop signal came (`why` tells which).
std::optional<std::string> Ask(const std::string& prompt, const std::string& initial, const StopQuestion& stop,
                               NoAnswer& why) {
  why = NoAnswer::Cancelled;
  if (!isatty(STDIN_FILENO)) {
    Say(prompt + (initial.empty() ? std::string() : "[" + initial + "] "));
    std::string line;
    unsigned char c;
    bool any = false;
    Read read;
    while ((read = ReadByte(c, stop)) == Read::Byte) {
      any = true;
      if (c == '\n') break;
      if (c != '\r') line += char(c);
    }
    // The answer was not echoed; repeat it so the transcript reads well.
    Say(line + "\n");
    if (read == Read::Stop) why = NoAnswer::Stopped;
    if (!any || read == Read::Stop) return std::nullopt;
    // An empty line takes what is proposed, as Enter does on a terminal.
    return line.empty() ? initial : line;
  }

  RawTerminal raw;
  std::string text = initial;
  auto redraw = [&] { Say("\r\033[K" + prompt + text); };
  redraw();
  unsigned char c;
  for (;;) {
    if (const Read read = ReadByte(c, stop); read != Read::Byte) {
      Say("\n");
      if (read == Read::Stop) why = NoAnswer::Stopped;
      return std::nullopt;
    }
    if (c == '\r' || c == '\n') {
      Say("\n");
      return text;
    }
    if (c == 0x03) {  // Ctrl-C: the terminal sends no SIGINT in this mode
      Say("\n");
      why = NoAnswer::CtrlC;
      return std::nullopt;
    }
    if (c == 0x04) {  // Ctrl-D on an empty line
      if (text.empty()) {
        Say("\n");
        return std::nullopt;
      }
      continue;
    }
    if (c == 0x7F || c == 0x08) {
      EraseLastCharacter(text);
    } else if (c == 0x15) {  // Ctrl-U
      text.clear();
    } else if (c == 0x17) {  // Ctrl-W
      while (!text.empty() && text.back() == ' ') text.pop_back();
      while (!text.empty() && text.back() != ' ' && text.back() != '/') text.pop_back();
    } else if (c == 0x1B) {
      if (!ByteWaiting(50)) {  // Esc alone cancels
        Say("\n");
        return std::nullopt;
      }
      // An escape sequence (arrow keys and the like) is passed over.
      unsigned char next;
      if (ReadByte(next, {}) == Read::Byte && (next == '[' || next == 'O')) {
        while (ReadByte(next, {}) == Read::Byte && !(next >= 0x40 && next <= 0x7E)) {
        }
      }
    } else if (c >= 0x20) {
      text += char(c);
    }
    redraw();
  }
}

bool Yes(const std::string& answer) { return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes"; }

// Whether a file name ends in "." and `extension` (case and all), the
// extension being what follows its last ".", as the module splits names: a
// name the module would write under another name when an action replays it
// (art.csv, art.TXT, .profile) does not.
bool HasExtension(const std::string& fileName, const std::string& extension) {
  const size_t dot = fileName.rfind('.');
  return dot != std::string::npos && fileName.compare(dot + 1, std::string::npos, extension) == 0;
}

std::string FirstFilterName(const char* filter) {
  if (!filter || !*filter) return {};
  return filter;
}

}  // namespace

BOOL TerminalSaveDialog(OPENFILENAMEA* ofn, std::string* chosenPath, const PathRefusal& refusal,
                        const StopQuestion& stop) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return 0;
  const std::string title = ofn->lpstrTitle ? ofn->lpstrTitle : "Save As";
  std::string folder = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "";
  std::error_code ec;
  const fs::path base = folder.empty() ? fs::current_path(ec) : fs::absolute(folder, ec);
  std::string box(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  const std::string defaultExtension = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";

  Say(title + " - save as\n");
  Say("  Folder:    " + base.string() + "\n");
  if (std::string filter = FirstFilterName(ofn->lpstrFilter); !filter.empty()) Say("  Type:      " + filter + "\n");

  // Ctrl-C cancels the dialog and then does what Ctrl-C does elsewhere (the
  // stop of the run, or at the second the program's end), once the terminal
  // is back in its normal mode. A stop signal that came while the dialog
  // waited has done so already.
  NoAnswer why = NoAnswer::Cancelled;
  auto cancel = [&] {
    if (why == NoAnswer::Cancelled) {
      Say("  Cancelled.\n");
      return BOOL(0);
    }
    Say("  Stopped.\n");
    if (why == NoAnswer::CtrlC) std::raise(SIGINT);
    return BOOL(0);
  };
  for (;;) {
    std::optional<std::string> answer = Ask("  File name: ", box, stop, why);
    if (!answer || answer->empty()) return cancel();
    box = *answer;
    std::string name = *answer;
    if (name.rfind("~/", 0) == 0) {
      if (const char* home = std::getenv("HOME")) name = std::string(home) + name.substr(1);
    }
    fs::path path(name);
    if (!defaultExtension.empty() && !path.filename().has_extension() &&
        path.filename().string().find('.') == std::string::npos) {
      path += "." + defaultExtension;
    }
    if (path.is_relative()) path = base / path;
    path = path.lexically_normal();
    const std::string full = path.string();
    const std::string fileTitle = path.filename().string();

    if (fileTitle.empty() || fs::is_directory(path, ec)) {
      Say("  " + full + " is a folder; type a file name.\n");
      continue;
    }
    if ((ofn->Flags & OFN_PATHMUSTEXIST) && !fs::is_directory(path.parent_path(), ec)) {
      Say("  The folder " + path.parent_path().string() + " does not exist.\n");
      continue;
    }
    if (full.size() + 1 > ofn->nMaxFile || (ofn->lpstrFileTitle && fileTitle.size() + 1 > ofn->nMaxFileTitle)) {
      Say("  The path is too long: at most " + std::to_string(ofn->nMaxFile ? ofn->nMaxFile - 1 : 0) +
          " characters.\n");
      continue;
    }
    if (refusal) {
      if (const std::string refused = refusal(full); !refused.empty()) {
        Say(std::string("  ").append(full).append(" ").append(refused).append("; type another name.\n"));
        continue;
      }
    }
    if (!defaultExtension.empty() && !HasExtension(fileTitle, defaultExtension)) {
      const std::string filter = FirstFilterName(ofn->lpstrFilter);
      Say("  " + full + ": " + (filter.empty() ? std::string() : "the file type is " + filter + "; ") +
          "type a name ending in ." + defaultExtension + ", or one without an extension to get it.\n");
      continue;
    }
    if ((ofn->Flags & OFN_OVERWRITEPROMPT) && fs::exists(path, ec)) {
      std::optional<std::string> replace = Ask("  " + full + " already exists. Replace it? [y/N] ", "", stop, why);
      if (!replace) return cancel();
      if (!Yes(*replace)) continue;
    }

    std::memcpy(ofn->lpstrFile, full.c_str(), full.size() + 1);
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
      std::memcpy(ofn->lpstrFileTitle, fileTitle.c_str(), fileTitle.size() + 1);
    }
    ofn->nFileOffset = WORD(full.size() - fileTitle.size());
    const size_t dot = fileTitle.rfind('.');
    ofn->nFileExtension = dot == std::string::npos ? WORD(full.size()) : WORD(ofn->nFileOffset + dot + 1);
    if (chosenPath) *chosenPath = full;
    return 1;
  }
}

#else

BOOL TerminalSaveDialog(OPENFILENAMEA*, std::string*, const PathRefusal&, const StopQuestion&) { return 0; }

#endif

}  // namespace glyphmill::cli
