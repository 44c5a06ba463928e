#include "ExportJob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "ActionFile.h"
#include "DocumentImage.h"
#include "ModeConversion.h"
#include "ModuleTemporaryFiles.h"
#include "PrefetchedImage.h"
#include "Progress.h"
#include "TerminalDialog.h"

namespace fs = std::filesystem;

namespace glyphmill::cli {
namespace {

volatile std::sig_atomic_t interrupts = 0;  // Ctrl-C presses
volatile std::sig_atomic_t stopSignal = 0;  // the first of SIGINT, SIGTERM, SIGHUP
volatile std::sig_atomic_t stopAsked = 0;   // by the parent of a batch worker

extern "C" void OnStopSignal(int signal) {
  if (stopSignal == 0) stopSignal = signal;
  // A repeated SIGTERM or SIGHUP (a shell passes a hangup on to its jobs as
  // well) leaves the stop under way; only a second Ctrl-C insists. The
  // program then ends at once, so it removes the module's unfinished text
  // itself; the old text at the target was never touched.
  if (signal == SIGINT && ++interrupts >= 2) {
    RemoveTemporaryFilesNow();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}

std::string SupportedModes(const gmhost::PropertyList& list) {
  std::string names;
  std::vector<int16_t> modes;
  for (int16_t mode = 0; mode <= 15; ++mode) {
    if (gmhost::OffersImageMode(list, mode)) modes.push_back(mode);
  }
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i > 0) names += i + 1 == modes.size() ? " and " : ", ";
    names += ModeDisplayName(modes[i]);
  }
  return names.empty() ? std::string("no mode at all") : names;
}

#if !defined(_WIN32)
constexpr char kPrivateFolderPrefix[] = "glyphmill-stdout-";

// Removes the private folders that runs of this user left when they were
// killed: a run holds a lock on its folder for as long as it lives, so a
// folder whose lock can be taken belongs to no live run.
// The process id in a name made by MakePrivateFolder's pattern
// (glyphmill-stdout-<pid>-XXXXXX, the last six of mkdtemp's letters and
// digits), or 0 for any other name: a folder of someone else's that merely
// starts alike is never taken for one of ours.
pid_t PrivateFolderOwner(const std::string& name) {
  const size_t prefix = sizeof kPrivateFolderPrefix - 1;
  if (name.compare(0, prefix, kPrivateFolderPrefix) != 0 || name.size() < prefix + 8) return 0;
  const size_t dash = name.size() - 7;
  if (name[dash] != '-' || dash == prefix) return 0;
  if (!std::all_of(name.begin() + std::ptrdiff_t(prefix), name.begin() + std::ptrdiff_t(dash),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      dash - prefix > 9)
    return 0;
  if (!std::all_of(name.begin() + std::ptrdiff_t(dash + 1), name.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    return 0;
  return pid_t(std::stol(name.substr(prefix, dash - prefix)));
}

void RemoveAbandonedPrivateFolders(const std::string& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    // Ours by its name, its process gone, and its lock free.
    const pid_t owner = PrivateFolderOwner(it->path().filename().string());
    if (owner <= 0 || !(kill(owner, 0) != 0 && errno == ESRCH)) continue;
    struct stat info {};
    if (lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) continue;
    const int fd = open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    close(fd);
  }
}
#endif

// A private folder for text on its way to standard output, named
// glyphmill-stdout-<pid>-XXXXXX and locked while this run lives; removed
// with the object, or by a second Ctrl-C that ends the program before.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
      DisarmPrivateFolderRemoval();
    }
#if !defined(_WIN32)
    if (lockFd_ >= 0) close(lockFd_);
#endif
  }

  // Makes the folder; false (with `error`) when it cannot.
  bool Make(std::string& error) {
#if !defined(_WIN32)
    const char* tmp = std::getenv("TMPDIR");
    const std::string parent = tmp && *tmp ? tmp : "/tmp";
    RemoveAbandonedPrivateFolders(parent);
    std::string pattern = parent + "/" + kPrivateFolderPrefix + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
      error = "cannot make a temporary folder in " + parent + ": " + std::strerror(errno);
      return false;
    }
    path_ = buffer.data();
    lockFd_ = open(buffer.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lockFd_ >= 0 && flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      close(lockFd_);
      lockFd_ = -1;
    }
    return true;
#else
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
// A reader that takes nothing holds the export where it is, until a stop
// signal comes: the relay waits for standard output with the stop signals let
// in only during the wait (pselect), so one that comes ends the wait, where a
// blocking write would be restarted (SA_RESTART) and go on waiting.
// What the relay lets wait in the private file between two band requests
// before it copies at a progress report.
constexpr off_t kRelayChunk = 64 * 1024;

class StandardOutputRelay {
 public:
  explicit StandardOutputRelay(std::string folder) : folder_(std::move(folder)) {}
  StandardOutputRelay(const StandardOutputRelay&) = delete;
  StandardOutputRelay& operator=(const StandardOutputRelay&) = delete;
  ~StandardOutputRelay() {
#if !defined(_WIN32)
    if (fd_ >= 0) close(fd_);
#endif
  }

  // Opens the module's file in the private folder when it is not open yet
  // and it is there.
  void Open() {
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

  // Copies what the module wrote since the last call: at least `atLeast`
  // bytes of it, or nothing. False once standard output failed.
  bool Pump(off_t atLeast = 1) {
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

  // After start returned: copies the rest, from the file kept open, or from
  // `path` when the relay never found the file (a save dialog chose another
  // folder).
  bool Finish(const std::string& path) {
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

  bool Failed() const { return failed_; }
  // Standard output's reader went away (EPIPE).
  bool ReaderGone() const { return readerGone_; }
  const std::string& Error() const { return error_; }
  int64_t LinesSent() const { return lines_; }

 private:
#if !defined(_WIN32)
  // Copies from `fd`'s position to its end.
  bool CopyFrom(int fd) {
    if (buffer_.empty()) {
      buffer_.resize(size_t(1) << 20);
      // Nothing else of the run writes to standard output; whatever stdio holds goes first.
      std::fflush(stdout);
    }
    for (;;) {
      const ssize_t n = read(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "the text cannot be read back: " + std::string(std::strerror(errno));
        failed_ = true;
        return false;
      }
      if (n == 0) return true;
      if (!WriteOut(buffer_.data(), size_t(n))) return false;
      if (fd == fd_) copied_ += n;
    }
  }

  // Waits until standard output takes more; false when the run is to stop.
  static bool WaitForStandardOutput() {
    sigset_t held, before;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &before);
    bool go = true;
    for (;;) {
      if (StopRequested()) {
        go = false;
        break;
      }
      fd_set output;
      FD_ZERO(&output);
      FD_SET(STDOUT_FILENO, &output);
      const int ready = pselect(STDOUT_FILENO + 1, nullptr, &output, nullptr, nullptr, &before);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;  // a failure shows in the write
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return go;
  }

  bool WriteOut(const char* data, size_t size) {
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
      done += size_t(n);
    }
    return true;
  }

  // Punches out the whole blocks copied since the last call; the module's
  // writes go on at its own position, after them.
  void FreeCopied() {
    if (!punch_) return;
    const off_t end = copied_ / blockSize_ * blockSize_;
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
  bool CopyFile(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
      error_ = "the text cannot be read back: " + std::string(std::strerror(errno));
      failed_ = true;
      return false;
    }
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      if (std::fwrite(buffer.data(), 1, n, stdout) != n) {
        failed_ = true;
        break;
      }
    }
    const bool readFailed = !failed_ && std::ferror(in);
    std::fclose(in);
    if (readFailed) {
      error_ = "the text cannot be read back";
      failed_ = true;
      return false;
    }
    if (std::fflush(stdout) != 0) failed_ = true;
    if (failed_) error_ = "writing to standard output failed: " + std::string(std::strerror(errno));
    return !failed_;
  }
#endif

  std::string folder_;
  int fd_ = -1;
  off_t blockSize_ = 4096;
  off_t copied_ = 0;   // bytes of the module's file sent on
  off_t punched_ = 0;  // bytes of it freed
  bool punch_ = true;
  bool failed_ = false;
  bool readerGone_ = false;
  int64_t lines_ = 0;
  std::string error_;
  std::vector<char> buffer_;
};

extern "C" void OnStopAsked(int) { stopAsked = 1; }

}  // namespace

void InstallInterruptHandler() {
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  for (int signal : {SIGTERM, SIGHUP}) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
#else
  std::signal(SIGINT, OnStopSignal);
#endif
}

void AcceptStopFromParent() {
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = OnStopAsked;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool StopRequested() { return stopSignal != 0 || stopAsked != 0; }

int StoppedExitStatus() { return 128 + (stopSignal != 0 ? int(stopSignal) : SIGINT); }

std::string DefaultModulePath() {
#if !defined(_WIN32)
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Beside the program in a build folder; in an installed tree, in
    // lib/glyphmill/ beside its bin/.
    const fs::path beside = self.parent_path() / "Glyphmill.8be";
    const fs::path installed = self.parent_path() / "../lib/glyphmill/Glyphmill.8be";
    return (!fs::exists(beside, ec) && fs::exists(installed, ec) ? installed.lexically_normal() : beside).string();
  }
#else
  // Beside glyphmill.exe, wherever it is started from: the C runtime keeps
  // the program's full path (GetModuleFileName's).
  if (_pgmptr != nullptr && *_pgmptr != '\0') return (fs::path(_pgmptr).parent_path() / "Glyphmill.8be").string();
#endif
  return "Glyphmill.8be";
}

std::unique_ptr<ModuleHandle> LoadCheckedModule(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    error = "no module at " + path + (fs::is_directory(path, ec) ? " (it is a folder)" : "") +
            "; build it (cmake --build build --target glyphmill_module) or name one with --plugin";
    return nullptr;
  }
  std::string why;
  std::optional<gmhost::ExportModuleInfo> info = gmhost::CheckExportModuleFile(path, why);
  if (!info) {
    error = path + " is not an export module the host can use: " + why;
    return nullptr;
  }
  auto handle = std::make_unique<ModuleHandle>();
  handle->info = std::move(*info);
  handle->module = gmhost::LoadedModule::Load(path, why, handle->info.entryPoint);
  if (!handle->module) {
    error = path + " cannot be loaded: " + why;
    return nullptr;
  }
  return handle;
}

std::string ResultMessage(int16_t code, const std::string& target) {
  const std::string file = target.empty() ? std::string("the text file") : target;
  switch (code) {
    case userCanceledErr: return "cancelled";
    case openErr: return file + " could not be replaced or created";
    case writErr: return "writing " + file + " failed (is the disk full?)";
    case exportBadMode: return "the module refused the document's mode (Bitmap)";
    case memFullErr: return "the module ran out of memory";
    case exportBadParameters: return "the module rejected the host's parameters";
    case gmhost::kIoErr: return "the image could not be read";
    default: return "the export failed with result code " + std::to_string(code);
  }
}

std::string OutputFailureReason(const std::string& target) {
  if (target.empty()) return {};
  const std::string folder = FolderOf(target);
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
  struct stat info {};
  if (lstat(target.c_str(), &info) == 0) {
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
  }
  if (access(folder.c_str(), W_OK) != 0 && errno == EACCES) return "the folder " + folder + " is not writable";
#endif
  return {};
}

namespace {

// Opens the image as a document in the mode the export asks for; null (with
// the message in `result`) when the file cannot be read or the module does
// not offer that mode.
#if !defined(_WIN32)
// An image from standard input or a pipe, copied into a private file the
// readers can seek in and read again (at most the decode limit: readers of
// formats that stream would hold no more), removed with the object.
class BufferedInput {
 public:
  BufferedInput() = default;
  BufferedInput(const BufferedInput&) = delete;
  BufferedInput& operator=(const BufferedInput&) = delete;
  ~BufferedInput() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Copies `input` ("-": standard input); false with `error` when it cannot.
  bool Fill(const std::string& input, std::string& error) {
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

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};
#endif

// Below this many samples, decoding or resizing on a thread of its own costs
// more in hand-overs than it saves.
constexpr uint64_t kSamplesWorthAThread = uint64_t(1) << 22;

// The image of `reader` at the size settings.size asks for (StoredSizeFor).
// `threaded` tells whether the file is decoded on a thread of its own.
std::unique_ptr<ImageReader> ResizeForDocument(std::unique_ptr<ImageReader> reader, const ExportSettings& settings,
                                               bool& threaded, std::string& error) {
  const std::optional<PixelSize> size =
      StoredSizeFor(settings.size, reader->Layout(), settings.mode, settings.keepAlpha, settings.orient, error);
  if (!size) return nullptr;
  // The file decoded on a thread of its own while the resampler works on its
  // rows, where there is work to share: a JPEG decoded at an eighth for a
  // terminal is read faster by the one thread.
  ReaderWrapper decodeAhead;
  if (settings.decodeAhead)
    decodeAhead = [&threaded](std::unique_ptr<ImageReader> stored) -> std::unique_ptr<ImageReader> {
      const uint64_t samples = uint64_t(stored->Columns()) * uint64_t(stored->Rows()) * uint64_t(stored->Planes());
      if (samples < kSamplesWorthAThread) return stored;
      threaded = true;
      return std::make_unique<PrefetchedReader>(std::move(stored));
    };
  return ResizedImage(std::move(reader), size->columns, size->rows, error, decodeAhead);
}

std::shared_ptr<DocumentImage> OpenDocument(const ModuleHandle& module, const PlannedExport& plan,
                                            const std::string& readPath, const ExportSettings& settings, int16_t& mode,
                                            ExportResult& result) {
  std::string error;
  std::unique_ptr<ImageReader> reader = OpenImageFile(readPath, error);
  const bool resized = settings.size.kind != SizeRequest::Kind::None;
  bool decodedOnItsOwn = false;
  if (reader && resized) reader = ResizeForDocument(std::move(reader), settings, decodedOnItsOwn, error);
  if (reader && settings.orient) reader = UprightImage(std::move(reader), error);
  if (!reader) {
    result.message = plan.input + ": " + error;
    return nullptr;
  }
  const ImageLayout layout = reader->Layout();
  // An indexed image with transparency is flattened into colours the table
  // may not hold: it becomes an RGB Color document, as the host makes it
  // (and a resized one is RGB already).
  const bool flattensIndices = layout.model == ColorModel::Indexed && layout.hasAlpha && !settings.keepAlpha;
  mode = settings.mode.value_or(flattensIndices ? int16_t(plugInModeRGBColor) : DefaultMode(layout.model));
  if (settings.invert && mode == plugInModeIndexedColor) {
    result.message = plan.input + ": --invert turns samples around, and an Indexed Color document holds indices; " +
                     "give --mode rgb or --mode grayscale";
    return nullptr;
  }
  if (!gmhost::OffersImageMode(module.info.propertyList, mode)) {
    result.message = plan.input + ": the command " + module.info.propertyList.name + " is not offered for " +
                     ModeDisplayName(mode) + " documents; it supports " + SupportedModes(module.info.propertyList);
    if (!settings.mode && layout.model == ColorModel::Bitmap) result.message += " (try --mode grayscale)";
    return nullptr;
  }
  // A picture resized from a small decoding (a JPEG at an eighth) is best
  // read, resampled and exported by one thread; a large file is decoded,
  // resampled and exported by three.
  const bool decodeAhead = settings.decodeAhead && (!resized || decodedOnItsOwn);
  return std::make_shared<DocumentImage>(std::move(reader), mode, settings.keepAlpha, decodeAhead, settings.background,
                                         settings.invert);
}

// What one play of the export through the host gave.
struct HostRun {
  int16_t code = 0;
  std::string hostComplaint;
  bool dialogShown = false;
  std::string chosenPath;                       // typed in the save dialog; empty when it was cancelled or not shown
  std::optional<gmhost::Descriptor> recording;  // the descriptor finish handed back, after a success
};

// Plays prepare, start and finish through a host holding the document, with
// the terminal's save dialog and message boxes and the stop signals as the
// abort question. Throws when the host cannot hold the document.
HostRun PlayThroughHost(const ModuleHandle& module, const PlannedExport& plan, int16_t mode,
                        const std::shared_ptr<DocumentImage>& image, const ExportSettings& settings,
                        StandardOutputRelay* relay, ProgressBar& bar) {
  HostRun run;
  gmhost::Host host(module.module->Entry());
  host.SetLogging(false);
  host.SetDocument(mode, image, plan.documentName);
  if (mode == plugInModeIndexedColor) {
    host.SetLuts(image->Luts().red.data(), image->Luts().green.data(), image->Luts().blue.data());
  }
  host.SetPlayback(&plan.playback, plan.playInfo);

  gmhost::UiScript& ui = gmhost::UiScript::Install();
  ui.Reset();
  std::optional<FileSet> recordFile;
  if (!settings.recordPath.empty()) recordFile.emplace(std::vector<std::string>{settings.recordPath});
  ui.dialogHook = [&](OPENFILENAMEA* ofn) {
    bar.Clear();
    run.dialogShown = true;
    const PathRefusal refusal = [&](const std::string& path) -> std::string {
      if (settings.inputs && settings.inputs->Contains(path)) return "is an input image";
      if (recordFile && recordFile->Contains(path)) return "is where --record saves the action";
      return {};
    };
    return int(TerminalSaveDialog(ofn, &run.chosenPath, refusal, StopRequested));
  };
  ui.messageBoxHook = [&](const gmhost::MessageBoxCall& box) {
    bar.Clear();
    std::fprintf(stderr, "%s\n", gmhost::Windows1252ToUtf8(box.text).c_str());
    return IDOK;
  };
  // The module asks first after it made its temporary file: from then on a
  // second Ctrl-C knows what to remove.
  bool armed = false;
  host.abortHook = [&] {
    if (!armed) {
      ArmTemporaryFileRemoval(run.dialogShown ? run.chosenPath : plan.target);
      armed = true;
    }
    // Standard output that failed stops the export as a stop signal does.
    return StopRequested() || (relay && relay->Failed());
  };
  // The text of -o - goes on at each progress report once a good part of it
  // is waiting, and wholly before each band: the first lines are out before
  // the second band is read.
  host.progressHook = [&](int32_t done, int32_t total) {
    bar.Update(done, total);
    if (relay) {
      relay->Open();
      relay->Pump(kRelayChunk);
    }
    if (settings.watch) settings.watch(ExportEvent::Progress);
  };
  host.advanceHook = [&] {
    if (relay) relay->Pump();
    if (settings.watch) settings.watch(ExportEvent::BandRequest);
  };

  struct Disarm {
    gmhost::UiScript& ui;
    ~Disarm() {
      DisarmTemporaryFileRemoval();
      ui.Reset();
    }
  } disarm{ui};
  run.code = host.RunExport();
  run.hostComplaint = host.LastError();
  if (run.code == 0 && host.HasRecordedDescriptor()) run.recording = host.RecordedDescriptor();
  return run;
}

// What of a failed -o - export is on standard output: the lines sent stay.
std::string SentNote(const StandardOutputRelay* relay) {
  if (!relay || relay->LinesSent() == 0) return {};
  const int64_t lines = relay->LinesSent();
  return "; the first " + std::to_string(lines) + (lines == 1 ? " line is" : " lines are") + " on standard output";
}

// Why the module could not write the text of -o - in the private folder in
// `parent`: that folder named, and said to be full when its file system has
// next to no room left.
std::string PrivateFolderWriteFailure(const std::string& parent) {
  bool full = false;
#if !defined(_WIN32)
  struct statvfs volume {};
  full = statvfs(parent.c_str(), &volume) == 0 &&
         static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize < (1ull << 20);
#endif
  const std::string where = "the text passes through a private folder in " + parent +
                            " on its way to standard output; TMPDIR names another folder for it";
  return full ? parent + " is full (" + where + ")" : "writing the text in " + parent + " failed (" + where + ")";
}

// What the user is told of an export that did not end with 0, and how it ended.
void DescribeFailure(const PlannedExport& plan, const HostRun& run, const std::string& target,
                     const DocumentImage& image, const StandardOutputRelay* relay, const std::string& privateParent,
                     ExportResult& result) {
  // A failed or stopped export leaves what was at the target as it was.
  std::error_code missing;
  const bool toStandardOutput = plan.kind == OutputKind::StandardOutput;
  const bool oldTextKept =
      !toStandardOutput && !target.empty() && fs::is_regular_file(fs::symlink_status(target, missing));
  const bool dialogCancelled = run.dialogShown && run.chosenPath.empty();
  const std::string sent = SentNote(relay);
  if (StopRequested()) {
    result.outcome = Outcome::Interrupted;
    result.message = plan.input + (dialogCancelled ? ": stopped in the save dialog; nothing was written"
                                   : oldTextKept   ? ": stopped; the text already at " + target + " was kept"
                                   : !sent.empty() ? ": stopped" + sent
                                                   : ": stopped; nothing was written");
    return;
  }
  if (relay && relay->Failed()) {
    result.outcome = Outcome::Failed;
    result.message = plan.input + ": " + relay->Error() + sent;
    return;
  }
  if (run.code == userCanceledErr && dialogCancelled) {
    result.outcome = Outcome::Cancelled;
    result.message = plan.input + ": cancelled in the save dialog; nothing was written";
    return;
  }
  result.outcome = Outcome::Failed;
  if (toStandardOutput && run.code == writErr && !privateParent.empty()) {
    result.message = plan.input + ": " + PrivateFolderWriteFailure(privateParent) + sent;
    return;
  }
  result.message = plan.input + ": " + ResultMessage(run.code, toStandardOutput ? "" : target);
  if (run.code == openErr && !toStandardOutput) {
    const std::string reason = OutputFailureReason(target);
    if (!reason.empty()) result.message += ": " + reason;
  }
  if (run.code == gmhost::kIoErr && !image.Error().empty())
    result.message += ": " + image.Error();
  else if (!run.hostComplaint.empty())
    result.message += " (" + run.hostComplaint + ")";
  if (oldTextKept && run.code != openErr) result.message += "; the text already at " + target + " was kept";
  result.message += sent;
}

// The recorded descriptor with its path made absolute (folders keep their
// separator), so that a replay from another folder writes where this export
// did; as it was when the path is absolute already or the absolute one would
// not fit the module's 254 characters.
gmhost::Descriptor WithAbsolutePath(const gmhost::Descriptor& recording) {
  const std::optional<std::string> text = RecordedPathText(recording);
  if (!text) return recording;
  const bool rooted =
      (!text->empty() && (text->front() == '/' || text->front() == '\\')) || (text->size() >= 2 && (*text)[1] == ':');
  if (rooted) return recording;
  const bool folder = text->empty() || text->back() == '/' || text->back() == '\\';
  std::error_code ec;
  std::string absolute = fs::absolute(text->empty() ? fs::path(".") : fs::path(*text), ec).lexically_normal().string();
  if (ec) return recording;
  if (folder && (absolute.empty() || absolute.back() != '/')) absolute += '/';
  if (absolute.size() > kMaxModulePath) return recording;
  gmhost::Descriptor made = recording;
  made.Put(FourCC('I', 'n', ' ', ' '), PathAlias(absolute));
  return made;
}

// After a success: the text to standard output when it went there, and the
// action saved when --record asks. False (with the message) when the text
// could not be delivered.
bool DeliverAndRecord(const ModuleHandle& module, const PlannedExport& plan, const HostRun& run,
                      const std::string& target, const ExportSettings& settings, StandardOutputRelay* relay,
                      ExportResult& result) {
  std::error_code ec;
  std::string error;
  if (!target.empty() && !fs::exists(target, ec)) {
    result.message = plan.input + ": the module reported success but " + target + " is not there";
    return false;
  }
  if (relay) {
    if (!relay->Finish(target)) {
      result.message = plan.input + ": " + relay->Error() + SentNote(relay);
      return false;
    }
  } else {
    result.written = target;
  }
  if (settings.recordPath.empty()) return true;
  if (!run.recording) {
    result.message = plan.input + ": the module handed back no descriptor to record";
    return false;
  }
  if (!SaveAction(settings.recordPath, WithAbsolutePath(*run.recording), module.info.propertyList.name, error)) {
    // The text is in place and stays; only the action is missing.
    result.message = settings.recordPath + ": " + error + "; the text was exported, the action was not saved";
    result.actionNotSaved = true;
  }
  return true;
}

}  // namespace

namespace {

// Ends the program as a write to a closed pipe does by default: quietly,
// killed by SIGPIPE (a shell reports 141). The command ignores SIGPIPE to
// see EPIPE and clean up first; by now nothing is left to remove.
[[noreturn]] void EndForClosedOutput() {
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

ExportResult ExportOnce(ModuleHandle& module, const PlannedExport& givenPlan, const ExportSettings& settings,
                        bool& readerGone) {
  ExportResult result;
  int16_t mode = 0;
  // An image from standard input or a pipe is read from a copy.
  std::string readPath = givenPlan.input;
#if !defined(_WIN32)
  BufferedInput buffered;
  if (IsStreamedInput(givenPlan.input)) {
    std::string error;
    if (!buffered.Fill(givenPlan.input, error)) {
      result.message = givenPlan.input + ": " + error;
      return result;
    }
    readPath = buffered.Path();
  }
#endif
  const std::shared_ptr<DocumentImage> image = OpenDocument(module, givenPlan, readPath, settings, mode, result);
  if (!image) return result;

  // Standard output: the module writes into a private folder, as a recorded
  // folder path, and the relay sends the text on from there as it comes.
  PlannedExport plan = givenPlan;
  PrivateFolder privateFolder;
  std::optional<StandardOutputRelay> relay;
  if (plan.kind == OutputKind::StandardOutput) {
    std::string error;
    if (!privateFolder.Make(error)) {
      result.message = givenPlan.input + ": " + error;
      return result;
    }
    const std::string folderText = privateFolder.Path() + "/";
    plan.playback.Put(FourCC('I', 'n', ' ', ' '), PathAlias(folderText));
    plan.target = ModuleOutputPath(plan.documentName, folderText);
    // Until the folder is removed, a second Ctrl-C removes it and the text in it.
    ArmPrivateFolderRemoval(privateFolder.Path(), plan.target);
    relay.emplace(privateFolder.Path());
  }
  StandardOutputRelay* const relayUsed = relay ? &*relay : nullptr;

  ProgressBar bar(settings.progressLabel.empty() ? plan.input : settings.progressLabel, settings.progress);
  HostRun run;
  try {
    run = PlayThroughHost(module, plan, mode, image, settings, relayUsed, bar);
  } catch (const std::exception& e) {
    bar.Clear();
    result.message = plan.input + ": the host could not hold the document: " + e.what();
    return result;
  }
  bar.Clear();

  const std::string target = run.dialogShown ? run.chosenPath : plan.target;
  result.code = run.code;
  if (run.code != 0) {
    DescribeFailure(plan, run, target, *image, relayUsed, fs::path(privateFolder.Path()).parent_path().string(),
                    result);
  } else if (DeliverAndRecord(module, plan, run, target, settings, relayUsed, result)) {
    result.lines = image->Rows();
    result.outcome = Outcome::Exported;
  }
  readerGone = relay && relay->ReaderGone();
  return result;
}

}  // namespace

ExportResult RunExport(ModuleHandle& module, const PlannedExport& givenPlan, const ExportSettings& settings) {
  bool readerGone = false;
  ExportResult result = ExportOnce(module, givenPlan, settings, readerGone);
  // The private folder is gone by now.
  if (readerGone) EndForClosedOutput();
  return result;
}

}  // namespace glyphmill::cli
