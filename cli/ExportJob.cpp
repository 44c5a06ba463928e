#include "ExportJob.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "ActionFile.h"
#include "DocumentImage.h"
#include "ModeConversion.h"
#include "ModuleTemporaryFiles.h"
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
void RemoveAbandonedPrivateFolders(const std::string& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrivateFolderPrefix, 0) != 0) continue;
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
// with the object.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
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

bool CopyToStandardOutput(const std::string& path, std::string& error) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    error = "the text cannot be read back: " + std::string(std::strerror(errno));
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  int why = 0;  // errno of the first failure, for the message
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    if (std::fwrite(buffer.data(), 1, n, stdout) != n) {
      ok = false;
      why = errno;
      break;
    }
  }
  if (ok && std::ferror(in)) {
    std::fclose(in);
    error = "the text cannot be read back";
    return false;
  }
  std::fclose(in);
  if (std::fflush(stdout) != 0 && ok) {
    ok = false;
    why = errno;
  }
  if (!ok) error = "writing to standard output failed" + (why != 0 ? ": " + std::string(std::strerror(why)) : "");
  return ok;
}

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
std::shared_ptr<DocumentImage> OpenDocument(const ModuleHandle& module, const PlannedExport& plan,
                                            const ExportSettings& settings, int16_t& mode, ExportResult& result) {
  std::string error;
  std::unique_ptr<ImageReader> reader = OpenImageFile(plan.input, error);
  if (!reader) {
    result.message = plan.input + ": " + error;
    return nullptr;
  }
  const ImageLayout layout = reader->Layout();
  mode = settings.mode.value_or(DefaultMode(layout.model));
  if (!gmhost::OffersImageMode(module.info.propertyList, mode)) {
    result.message = plan.input + ": the command " + module.info.propertyList.name + " is not offered for " +
                     ModeDisplayName(mode) + " documents; it supports " + SupportedModes(module.info.propertyList);
    if (!settings.mode && layout.model == ColorModel::Bitmap) result.message += " (try --mode grayscale)";
    return nullptr;
  }
  return std::make_shared<DocumentImage>(std::move(reader), mode, settings.keepAlpha, settings.decodeAhead);
}

// What one play of the export through the host gave.
struct HostRun {
  int16_t code = 0;
  std::string hostComplaint;
  bool dialogShown = false;
  std::string chosenPath;  // typed in the save dialog; empty when it was cancelled or not shown
  std::optional<gmhost::Descriptor> recording;  // the descriptor finish handed back, after a success
};

// Plays prepare, start and finish through a host holding the document, with
// the terminal's save dialog and message boxes and the stop signals as the
// abort question. Throws when the host cannot hold the document.
HostRun PlayThroughHost(const ModuleHandle& module, const PlannedExport& plan, int16_t mode,
                        const std::shared_ptr<DocumentImage>& image, const ExportSettings& settings,
                        const std::string& privateFolder, ProgressBar& bar) {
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
    return int(TerminalSaveDialog(ofn, &run.chosenPath, [&](const std::string& path) -> std::string {
      if (settings.inputs && settings.inputs->Contains(path)) return "is an input image";
      if (recordFile && recordFile->Contains(path)) return "is where --record saves the action";
      return {};
    }));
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
      ArmTemporaryFileRemoval(run.dialogShown ? run.chosenPath : plan.target, privateFolder);
      armed = true;
    }
    return StopRequested();
  };
  host.progressHook = [&](int32_t done, int32_t total) { bar.Update(done, total); };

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

// What the user is told of an export that did not end with 0, and how it ended.
void DescribeFailure(const PlannedExport& plan, const HostRun& run, const std::string& target,
                     const DocumentImage& image, ExportResult& result) {
  // A failed or stopped export leaves what was at the target as it was.
  std::error_code missing;
  const bool toStandardOutput = plan.kind == OutputKind::StandardOutput;
  const bool oldTextKept =
      !toStandardOutput && !target.empty() && fs::is_regular_file(fs::symlink_status(target, missing));
  const bool dialogCancelled = run.dialogShown && run.chosenPath.empty();
  if (StopRequested()) {
    result.outcome = Outcome::Interrupted;
    result.message = plan.input + (dialogCancelled ? ": stopped in the save dialog; nothing was written"
                                   : oldTextKept   ? ": stopped; the text already at " + target + " was kept"
                                                   : ": stopped; nothing was written");
    return;
  }
  if (run.code == userCanceledErr && dialogCancelled) {
    result.outcome = Outcome::Cancelled;
    result.message = plan.input + ": cancelled in the save dialog; nothing was written";
    return;
  }
  result.outcome = Outcome::Failed;
  result.message = plan.input + ": " + ResultMessage(run.code, toStandardOutput ? "" : target);
  if (run.code == openErr && !toStandardOutput) {
    const std::string reason = OutputFailureReason(target);
    if (!reason.empty()) result.message += ": " + reason;
  }
  if (run.code == gmhost::kIoErr && !image.Error().empty()) result.message += ": " + image.Error();
  else if (!run.hostComplaint.empty()) result.message += " (" + run.hostComplaint + ")";
  if (oldTextKept && run.code != openErr) result.message += "; the text already at " + target + " was kept";
}

// The recorded descriptor with its path made absolute (folders keep their
// separator), so that a replay from another folder writes where this export
// did; as it was when the path is absolute already or the absolute one would
// not fit the module's 254 characters.
gmhost::Descriptor WithAbsolutePath(const gmhost::Descriptor& recording) {
  const std::optional<std::string> text = RecordedPathText(recording);
  if (!text) return recording;
  const bool rooted = (!text->empty() && (text->front() == '/' || text->front() == '\\')) ||
                      (text->size() >= 2 && (*text)[1] == ':');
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
                      const std::string& target, const ExportSettings& settings, ExportResult& result) {
  std::error_code ec;
  std::string error;
  if (!target.empty() && !fs::exists(target, ec)) {
    result.message = plan.input + ": the module reported success but " + target + " is not there";
    return false;
  }
  if (plan.kind == OutputKind::StandardOutput) {
    if (!CopyToStandardOutput(target, error)) {
      result.message = plan.input + ": " + error;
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

ExportResult RunExport(ModuleHandle& module, const PlannedExport& givenPlan, const ExportSettings& settings) {
  ExportResult result;
  int16_t mode = 0;
  const std::shared_ptr<DocumentImage> image = OpenDocument(module, givenPlan, settings, mode, result);
  if (!image) return result;

  // Standard output: the module writes into a private folder, as a recorded
  // folder path, and the text is copied from there.
  PlannedExport plan = givenPlan;
  PrivateFolder privateFolder;
  if (plan.kind == OutputKind::StandardOutput) {
    std::string error;
    if (!privateFolder.Make(error)) {
      result.message = givenPlan.input + ": " + error;
      return result;
    }
    const std::string folderText = privateFolder.Path() + "/";
    plan.playback.Put(FourCC('I', 'n', ' ', ' '), PathAlias(folderText));
    plan.target = ModuleOutputPath(plan.documentName, folderText);
  }

  ProgressBar bar(settings.progressLabel.empty() ? plan.input : settings.progressLabel, settings.progress);
  HostRun run;
  try {
    run = PlayThroughHost(module, plan, mode, image, settings, privateFolder.Path(), bar);
  } catch (const std::exception& e) {
    bar.Clear();
    result.message = plan.input + ": the host could not hold the document: " + e.what();
    return result;
  }
  bar.Clear();

  const std::string target = run.dialogShown ? run.chosenPath : plan.target;
  result.code = run.code;
  if (run.code != 0) {
    DescribeFailure(plan, run, target, *image, result);
    return result;
  }
  if (!DeliverAndRecord(module, plan, run, target, settings, result)) return result;
  result.lines = image->Rows();
  result.outcome = Outcome::Exported;
  return result;
}

}  // namespace glyphmill::cli
