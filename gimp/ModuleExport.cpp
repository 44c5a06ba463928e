/*
 * Locates the Glyphmill module, runs one export through it without dialogs, and turns result codes
 * into messages for the user. ExportThroughModule checks the file, its resources and the offered
 * mode before it loads the module, then hands the host the document and a recorded path and runs
 * it. Any failure on that way ends in a message, and most codes from the run itself are worded by
 * FailureMessage. The target's name and leftover temporary files are dealt with by separate
 * functions that the caller runs before the export.
 */
#include "ModuleExport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gmhost/ModuleResources.h"
#include "gmhost/OutputFailure.h"
#include "host/PIExport.h"

namespace fs = std::filesystem;

namespace glyphmill::gimp {

namespace {

constexpr DescriptorKeyID kKeyIn = FourCC('I', 'n', ' ', ' ');

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The file the module writes for a recorded path: the extension after the
// last "." of the file name replaced by ".txt".
std::string ModuleWrites(const std::string& path) {
  // A dot counts only inside the file name: "/a.b/pic" becomes "/a.b/pic.txt", while
  // "/a/pic.tar.gz" becomes "/a/pic.tar.txt". Both slash kinds separate folders here.
  size_t nameStart = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (IsSeparator(path[i])) nameStart = i + 1;
  const size_t dot = path.rfind('.');
  const std::string stem = dot != std::string::npos && dot >= nameStart ? path.substr(0, dot) : path;
  return stem + ".txt";
}

std::string ModeName(int16_t mode) {
  switch (mode) {
    case plugInModeGrayScale: return "Grayscale";
    case plugInModeIndexedColor: return "Indexed Color";
    case plugInModeRGBColor: return "RGB Color";
    default: return "mode " + std::to_string(mode);
  }
}

}  // namespace

// A non-empty override is returned as given, without a check that it exists; ExportThroughModule
// reports a missing file later.
std::string FindModule(const std::string& pluginPath, const char* overridePath) {
  if (overridePath && *overridePath) return overridePath;
  // From /usr/lib/gimp/2.0/plug-ins/file-glyphmill the folder is plug-ins, and three steps up
  // reach /usr/lib. The paths are normalised as text, without looking at the disk.
  const fs::path folder = fs::path(pluginPath).parent_path();
  // lib/gimp/2.0/plug-ins/file-glyphmill and lib/glyphmill/Glyphmill.8be.
  const fs::path installed = (folder / "../../../glyphmill" / kModuleFileName).lexically_normal();
  const fs::path built = (folder / ".." / kModuleFileName).lexically_normal();
  std::error_code ec;
  // The build folder's module is taken only when no installed one exists. When both are missing
  // the installed path is returned, so that the later message names the place to install to.
  if (!fs::exists(installed, ec) && fs::exists(built, ec)) return built.string();
  return installed.string();
}

// An empty result means the name is accepted; otherwise the result is the message to show.
std::string RefusedTarget(const std::string& path) {
  if (path.empty()) return "no file name was given";
  if (!EndsWith(path, ".txt")) {
    const std::string written = ModuleWrites(path);
    // A name such as "pic.TXT" is refused too, because the module would write "pic.txt", a
    // different file where names are case-sensitive. Paths shorter than four bytes are compared
    // whole.
    std::string end = path.substr(path.size() >= 4 ? path.size() - 4 : 0);
    for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
    const bool caseOnly = end == ".txt";
    return path + ": Glyphmill writes text pictures only to names ending in \".txt\"" +
           (caseOnly ? " (in lower case)" : "") + "; for this name it would write " + written +
           " instead. Name the file with .txt at its end";
  }
  // The limit counts bytes, so an accented letter in a UTF-8 path counts more than once.
  if (path.size() > kLongestPath)
    return path + ": the path is " + std::to_string(path.size()) + " bytes long; Glyphmill takes at most " +
           std::to_string(kLongestPath) + ". Export to a folder with a shorter path";
  return {};
}

// readError is used only for a failed read of the image, and hostComplaint only for codes that
// have no wording of their own here.
std::string FailureMessage(int16_t code, const std::string& target, const std::string& readError,
                           const std::string& hostComplaint) {
  std::string message;
  switch (code) {
    case openErr: {
      message = target + " could not be replaced or created";
      const std::string reason = gmhost::OutputFailureReason(target);
      if (!reason.empty()) message += ": " + reason;
      break;
    }
    case writErr: {
      message = "writing " + target + " failed";
      if (gmhost::FileSystemFull(gmhost::TargetFolder(target)))
        message += ": the disk is full";
      else
        message += " (is the disk full?)";
      break;
    }
    case exportBadMode: message = "Glyphmill does not export Bitmap (1-bit) documents"; break;
    case userCanceledErr: message = "the export of " + target + " was stopped"; break;
    case memFullErr: message = "Glyphmill ran out of memory exporting " + target; break;
    case gmhost::kIoErr:
      message = "the image could not be read from GIMP" + (readError.empty() ? std::string() : ": " + readError);
      break;
    default:
      message = "the export of " + target + " failed with result code " + std::to_string(code);
      if (!hostComplaint.empty()) message += " (" + hostComplaint + ")";
      break;
  }
  // The module replaces a text only with a complete one.
  std::error_code ec;
  // symlink_status does not follow a link, so the note is added only when the target itself is a
  // regular file. openErr is left out because its message already says that the target could not
  // be replaced.
  if (code != openErr && fs::is_regular_file(fs::symlink_status(target, ec)))
    message += "; the text already at " + target + " was kept";
  return message;
}

// request.image must be set: it is dereferenced for its error text when the run fails.
ExportOutcome ExportThroughModule(const ExportRequest& request) {
  ExportOutcome outcome;
  std::error_code ec;
  if (!fs::is_regular_file(request.modulePath, ec)) {
    outcome.message = "the Glyphmill module is not at " + request.modulePath + "; install it there (cmake --install)";
    return outcome;
  }
  std::string why;
  std::optional<gmhost::ExportModuleInfo> info = gmhost::CheckExportModuleFile(request.modulePath, why);
  if (!info) {
    outcome.message = request.modulePath + " is not an export module the host can use: " + why;
    return outcome;
  }
  if (!gmhost::OffersImageMode(info->propertyList, request.mode)) {
    outcome.message =
        "the module " + request.modulePath + " does not offer its command for " + ModeName(request.mode) + " documents";
    return outcome;
  }
  // The module is declared outside the try block, so the host built on its entry point is
  // destroyed before it, also when an exception is thrown.
  std::unique_ptr<gmhost::LoadedModule> module = gmhost::LoadedModule::Load(request.modulePath, why, info->entryPoint);
  if (!module) {
    outcome.message = request.modulePath + " cannot be loaded: " + why;
    return outcome;
  }

  try {
    gmhost::Host host(module->Entry());
    host.SetLogging(false);
    host.SetDocument(request.mode, request.image, request.documentName);
    if (request.mode == plugInModeIndexedColor)
      host.SetLuts(request.colorTables.red.data(), request.colorTables.green.data(), request.colorTables.blue.data());
    // The path as an action records it, played without dialog.
    gmhost::Descriptor playback;
    std::string pathText = request.target;
    // The zero bytes are part of the string's counted length: a path of 10 bytes is handed over as
    // 12.
    pathText.append(2, '\0');
    playback.Put(kKeyIn, gmhost::DescriptorValue::Alias(pathText));
    host.SetPlayback(&playback, 0);
    // A hook is replaced only when the request brings one; otherwise the host keeps its own.
    if (request.progress) host.progressHook = request.progress;
    if (request.stopRequested) host.abortHook = request.stopRequested;

    gmhost::UiScript& ui = gmhost::UiScript::Install();
    ui.Reset();
    ui.dialogHook = [](OPENFILENAMEA*) { return 0; };  // never shown when played without dialog
    // The box is answered with OK whether or not an alert callback is set. The text is converted
    // because the callback expects UTF-8. The hook holds request by reference, so it must not be
    // called after this function returns.
    ui.messageBoxHook = [&](const gmhost::MessageBoxCall& box) {
      if (request.alert) request.alert(gmhost::Windows1252ToUtf8(box.text));
      return IDOK;
    };
    outcome.code = host.RunExport();
    ui.Reset();
    // A zero code alone does not count as success; a regular file must also be at the target.
    if (outcome.code == 0 && !fs::is_regular_file(request.target, ec)) {
      outcome.message = "Glyphmill reported success, but " + request.target + " is not there";
      return outcome;
    }
    if (outcome.code != 0) {
      outcome.message = FailureMessage(outcome.code, request.target, request.image->Error(), host.LastError());
      return outcome;
    }
  } catch (const std::exception& e) {
    outcome.message = "the host could not hold the image: " + std::string(e.what());
    return outcome;
  }
  // Reached only when the run returned zero and the file was found; every earlier exit carries a
  // message instead.
  outcome.exported = true;
  return outcome;
}

// For "/home/u/pic.txt" the folder is "/home/u/" and the prefix "pic.txt.glyphmill-". The file
// "pic.txt.glyphmill-4711-2.tmp" then gives process 4711, attempt 2. A folder that cannot be
// listed ends the loop quietly, and the result is the number of files removed.
int RemoveAbandonedTemporaryFiles(const std::string& target) {
  const size_t separator = target.find_last_of('/');
  const std::string folder = separator == std::string::npos ? "." : target.substr(0, separator + 1);
  const std::string prefix = target.substr(separator == std::string::npos ? 0 : separator + 1) + ".glyphmill-";
  const auto digits = [](const std::string& text) {
    // Ten digits at most keep std::stol within a 64-bit long, so a long run of digits in a file
    // name cannot make it throw.
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test requires at least one character between prefix and ".tmp", which also keeps
    // the subtraction below from wrapping.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(name, ".tmp"))
      continue;
    // <pid> or <pid>-<attempt> between the prefix and ".tmp".
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const size_t dash = middle.find('-');
    const std::string pid = middle.substr(0, dash);
    if (!digits(pid) || (dash != std::string::npos && !digits(middle.substr(dash + 1)))) continue;
    const long process = std::stol(pid);
    // Signal 0 only asks whether the process exists. Just ESRCH shows that it is gone; EPERM means
    // it runs under another user, so its file stays. This process's own files are skipped as well.
    if (process <= 0 || process == long(getpid()) || !(kill(pid_t(process), 0) != 0 && errno == ESRCH)) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone, as
    // is a file of another user.
    if (lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) continue;
    if (unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Peak resident memory as the Linux kernel reports it: a line "VmHWM:", a tab and "12345 kB" comes
// back as "VmHWM: 12345 kB". The result is empty when the line cannot be found or the file cannot
// be read.
std::string PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::string value = line.substr(6);
      value.erase(0, value.find_first_not_of(" \t"));
      return "VmHWM: " + value;
    }
  }
  return {};
}

}  // namespace glyphmill::gimp
