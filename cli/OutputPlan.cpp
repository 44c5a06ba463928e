#include "OutputPlan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ActionFile.h"
#include "Utf8.h"

namespace fs = std::filesystem;

namespace glyphmill::cli {
namespace {

constexpr DescriptorKeyID kKeyIn = FourCC('I', 'n', ' ', ' ');

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Cut(std::string text) {
  if (text.size() > kMaxModulePath) text.resize(kMaxModulePath);
  return text;
}

// A path for comparing files: absolute and normal; symbolic links resolved
// where the file exists.
std::string Identity(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  return p.string();
}

// The action file of --record is written after the export: it must replace
// neither an input image nor a text the run writes.
bool CheckRecordTarget(const CliOptions& options, const std::vector<PlannedExport>& plans, const FileSet& inputFiles,
                       std::string& error) {
  const std::string& record = options.recordPath;
  if (record.empty()) return true;
  std::error_code ec;
  const std::string prefix = "--record " + record + ": ";
  if (IsSeparator(record.back()) || fs::is_directory(record, ec)) {
    error = prefix + "that is a folder; name a file for the action";
    return false;
  }
  if (inputFiles.Contains(record)) {
    error = prefix + "that is an input image; refusing even with --force";
    return false;
  }
  // The action is saved as a regular file that replaces what is there; a
  // link (dangling or not), a FIFO or a device at the name is refused now,
  // before anything is written.
  const fs::file_status found = fs::symlink_status(record, ec);
  if (fs::is_symlink(found)) {
    error = prefix + "that is a symbolic link; name the file itself (or remove the link)";
    return false;
  }
  if (fs::exists(found) && !fs::is_regular_file(found)) {
    error = prefix + "that is not a regular file (a device or a pipe); name a file for the action";
    return false;
  }
  for (const PlannedExport& plan : plans) {
    if (!plan.target.empty() && FileSet({plan.target}).Contains(record)) {
      error = prefix + "the text of " + plan.input + " is written there; name another file for the action";
      return false;
    }
  }
  if (const std::string problem = ActionPathProblem(record); !problem.empty()) {
    error = prefix + problem;
    return false;
  }
  if (!fs::is_directory(FolderOf(record), ec)) {
    error = prefix + "the folder does not exist";
    return false;
  }
  return true;
}

// The name handed to the module: the path as given, or a shorter relative
// form when it does not fit the module's buffer.
bool DocumentNameFor(const std::string& input, std::string& name, std::string& error) {
  // Standard input is the document "stdin": -o DIR/ writes DIR/stdin.txt.
  if (input == "-" || input == "/dev/stdin") {
    name = "stdin";
    return true;
  }
  if (input.size() <= kMaxModulePath) {
    name = input;
    return true;
  }
  std::error_code ec;
  fs::path relative = fs::absolute(input, ec).lexically_relative(fs::current_path(ec));
  if (!ec && !relative.empty() && relative.string().size() <= kMaxModulePath) {
    name = relative.string();
    return true;
  }
  error = input + ": the path is longer than the " + std::to_string(kMaxModulePath) +
          " characters the module can take; move the image or run glyphmill from a folder nearer to it";
  return false;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  PathParts parts = SplitModulePath(path);
  std::string folder = parts.drive + parts.directory;
  return folder.empty() ? std::string(".") : folder;
}

std::string MissingFolderReason(const std::string& folder) {
  std::string bare = folder;
  while (bare.size() > 1 && IsSeparator(bare.back())) bare.pop_back();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(bare, ec))) return bare + " is not a folder";
  return "the folder " + folder + " does not exist";
}

FileSet::FileSet(const std::vector<std::string>& paths) {
  std::error_code ec;
  for (const std::string& path : paths) {
    const std::string identity = Identity(path);
    everyIdentity_.insert(identity);
    if (!fs::exists(path, ec)) {
      missingIdentities_.insert(identity);
      continue;
    }
#if !defined(_WIN32)
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) existing_.emplace(uint64_t(info.st_dev), uint64_t(info.st_ino));
#else
    existing_.push_back(path);
#endif
  }
}

bool FileSet::Contains(const std::string& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return everyIdentity_.count(Identity(path)) > 0;
  if (missingIdentities_.count(Identity(path)) > 0) return true;
#if !defined(_WIN32)
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && existing_.count({uint64_t(info.st_dev), uint64_t(info.st_ino)}) > 0;
#else
  for (const std::string& member : existing_) {
    if (fs::equivalent(path, member, ec)) return true;
  }
  return false;
#endif
}

PathParts SplitModulePath(const std::string& path) {
  PathParts parts;
  size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    parts.drive = path.substr(0, 2);
    start = 2;
  }
  size_t lastSeparator = std::string::npos;
  for (size_t i = start; i < path.size(); ++i) {
    if (IsSeparator(path[i])) lastSeparator = i;
  }
  size_t fileStart = start;
  if (lastSeparator != std::string::npos) {
    parts.directory = path.substr(start, lastSeparator + 1 - start);
    fileStart = lastSeparator + 1;
  }
  const std::string file = path.substr(fileStart);
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) {
    parts.base = file;
  } else {
    parts.base = file.substr(0, dot);
    parts.extension = file.substr(dot);
  }
  return parts;
}

std::string ModuleOutputPath(const std::string& documentName, const std::optional<std::string>& recordedText) {
  std::string working;
  if (recordedText) {
    std::string text = Cut(*recordedText);
    text = text.substr(0, text.find('\0'));
    if (!text.empty() && IsSeparator(text.back())) {
      working = Cut(text + SplitModulePath(documentName).base + ".txt");
    } else {
      working = text;
    }
  } else {
    working = Cut(documentName);
  }
  const PathParts parts = SplitModulePath(working);
  return parts.drive + parts.directory + parts.base + ".txt";
}

gmhost::DescriptorValue PathAlias(const std::string& text) {
  std::string bytes = text;
  bytes.push_back('\0');
  bytes.push_back('\0');
  return gmhost::DescriptorValue::Alias(bytes);
}

std::optional<std::string> RecordedPathText(const gmhost::Descriptor& descriptor) {
  const gmhost::DescriptorValue* value = descriptor.Find(kKeyIn);
  if (!value) return std::nullopt;
  std::string text = value->String();
  return text.substr(0, text.find('\0'));
}

namespace {

// Text a path can be: UTF-8 without control characters.
bool PathText(const std::string& text) {
  return IsUtf8Text(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

PlayedPathProblem PlayedPathRefusal(const gmhost::Descriptor& action) {
  const gmhost::DescriptorValue* value = action.Find(kKeyIn);
  if (!value) return {};
  const std::optional<std::string> text = RecordedPathText(action);
  const bool textType =
      value->type == gmhost::kTypeAlias || value->type == gmhost::kTypeText || value->type == gmhost::kTypePath;
  const std::string again = "record the action again";
  if (!textType || !text || !PathText(*text)) return {"the action's 'In  ' path is not text", again};
  if (text->empty())
    return {"the action's 'In  ' path is empty (it would write a hidden \".txt\" in the current folder)", again};
  // What glyphmill records: a file ending in ".txt", or an existing folder
  // ending in its separator (the proposed name kept). The module replaces
  // any other extension, so an image's own path, "art", "art.csv" or
  // /dev/null would write a file nobody named.
  const std::string subject = "the action's 'In  ' path " + *text;
  if (text->size() > kMaxModulePath)
    return {subject + " is longer than the " + std::to_string(kMaxModulePath) + " characters the module can take", {}};
  if (IsSeparator(text->back())) {
    std::error_code ec;
    if (fs::is_directory(*text, ec)) return {};
    return {subject + " names a folder, but " + MissingFolderReason(*text), "create it or " + again};
  }
  if (SplitModulePath(*text).extension != ".txt")
    return {subject + " does not end in \".txt\" (the module would write " + ModuleOutputPath("", *text) + ")",
            "glyphmill records only .txt files and folders; " + again};
  return {};
}

namespace {

// The action's 'In  ', when it has one: what glyphmill records, as -o takes it.
bool CheckPlayedPath(const gmhost::Descriptor& played, const std::string& playPath, std::string& error) {
  const PlayedPathProblem refusal = PlayedPathRefusal(played);
  if (refusal.reason.empty()) return true;
  error = "--play " + playPath + ": " + refusal.reason + (refusal.advice.empty() ? "" : "; " + refusal.advice);
  return false;
}

}  // namespace

namespace {

// What -o names, once for all inputs: its kind, and the text handed to the
// module as the recorded path. False (with `error`) for an -o the module
// cannot write.
bool ReadOutputOption(const std::string& out, OutputKind& kind, std::string& text, std::string& error) {
  std::error_code ec;
  kind = OutputKind::NextToImage;
  if (out == "-") {
    kind = OutputKind::StandardOutput;
    return true;
  }
  if (out.empty()) return true;
  if (IsSeparator(out.back()) || fs::is_directory(out, ec)) {
    kind = OutputKind::Folder;
    text = IsSeparator(out.back()) ? out : out + "/";
    if (!fs::is_directory(text, ec)) {
      const std::string reason = MissingFolderReason(text);
      error = "-o " + out + ": " + reason;
      if (reason.rfind("the folder", 0) == 0) error += "; create it first";
      return false;
    }
    return true;
  }
  kind = OutputKind::NamedFile;
  text = out;
  const PathParts parts = SplitModulePath(out);
  if (parts.extension != ".txt") {
    error = "-o " + out + ": the module writes only names ending in \".txt\" (it would write " +
            ModuleOutputPath("", out) + "); name a .txt file, or a folder ending in /";
    return false;
  }
  if (out.size() > kMaxModulePath) {
    error = "-o " + out + ": the path is longer than the " + std::to_string(kMaxModulePath) +
            " characters the module can take";
    return false;
  }
  return true;
}

// One image's plan: its document name, what the module is handed to play,
// and, without dialog, the path the module will build; or its problem.
void PlanOne(const std::string& input, const CliOptions& options, const std::optional<gmhost::Descriptor>& played,
             OutputKind outputKind, const std::string& outputText, PlannedExport& plan) {
  plan.input = input;
  // An address (https://..., file://...) is no file here.
  const size_t scheme = input.find("://");
  if (scheme != std::string::npos && scheme > 0 &&
      std::all_of(input.begin(), input.begin() + std::ptrdiff_t(scheme), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    plan.problem = input + ": glyphmill reads local files; download it first";
    return;
  }
  // A name the module cannot take is this image's problem, not the run's.
  if (!DocumentNameFor(input, plan.documentName, plan.problem)) return;
  plan.kind = outputKind;
  std::optional<std::string> recorded;
  switch (outputKind) {
    case OutputKind::NamedFile:
    case OutputKind::Folder: recorded = outputText; break;
    case OutputKind::StandardOutput: break;
    default:
      if (played) {
        plan.kind = OutputKind::Played;
        plan.playback = *played;
        recorded = RecordedPathText(*played);
      }
      break;
  }
  if (recorded) plan.playback.Put(kKeyIn, PathAlias(*recorded));
  plan.playInfo = (options.interactive || (played && options.dialogs)) ? 1 : 0;
  if (plan.playInfo == 1) {
    if (plan.kind == OutputKind::NextToImage) plan.kind = OutputKind::Dialog;
    return;
  }
  if (plan.kind == OutputKind::StandardOutput) return;
  // Without dialog the module builds the path itself.
  const std::string target = ModuleOutputPath(plan.documentName, recorded);
  if (target.size() >= kMaxModulePath) {
    plan.problem = input + ": the output path " + target + " is longer than the module can take";
    return;
  }
  plan.target = target;
  plan.targetNamed = plan.kind == OutputKind::NamedFile || (plan.kind == OutputKind::Played && recorded &&
                                                            !recorded->empty() && !IsSeparator(recorded->back()));
}

// Nothing the user did not name is replaced, no input is written over, and
// every text goes to a folder that exists: an image that would break one of
// these gets its `problem` (or, with --skip-existing and a text already
// there, is skipped). Two images writing one file is a usage error: false.
bool CheckTargets(std::vector<PlannedExport>& plans, const FileSet& inputFiles, const CliOptions& options,
                  std::string& error) {
  std::error_code ec;
  std::map<std::string, const PlannedExport*> targets;
  for (PlannedExport& plan : plans) {
    if (plan.target.empty() || !plan.problem.empty()) continue;
    const std::string identity = Identity(plan.target);
    auto [it, inserted] = targets.emplace(identity, &plan);
    if (!inserted) {
      error = it->second->input + " and " + plan.input + " would both be written to " + plan.target +
              "; nothing was written";
      return false;
    }
  }
  for (PlannedExport& plan : plans) {
    if (plan.target.empty() || !plan.problem.empty()) continue;
    if (inputFiles.Contains(plan.target)) {
      plan.problem = plan.input + ": the text would be written to " + plan.target +
                     ", which is an input image; refusing even with --force";
      continue;
    }
    auto status = fs::symlink_status(plan.target, ec);
    if (fs::exists(status)) {
      // The module writes only regular files and never through a link.
      if (fs::is_symlink(status)) {
        plan.problem = plan.input + ": " + plan.target +
                       " is a symbolic link, and the module writes only regular files; " +
                       (plan.kind == OutputKind::NamedFile ? "name the file itself with -o (or remove the link)"
                        : plan.kind == OutputKind::Played  ? "remove the link"
                                                           : "remove the link, or name another file with -o");
        continue;
      }
      if (!fs::is_regular_file(status)) {
        plan.problem = plan.input + ": " + plan.target + " exists and is not a file";
        continue;
      }
      if (options.skipExisting) {
        plan.skipped = true;
        plan.problem = plan.input + ": " + plan.target + " exists; skipped";
        continue;
      }
      if (!plan.targetNamed && !options.force) {
        plan.problem = plan.input + ": " + plan.target + " exists; use --force to replace it (or --skip-existing)";
        continue;
      }
    }
    if (!fs::is_directory(FolderOf(plan.target), ec)) {
      plan.problem = plan.input + ": cannot write " + plan.target + ": " + MissingFolderReason(FolderOf(plan.target));
    }
  }
  return true;
}

}  // namespace

namespace {

// With -o -, an image that is the very file standard output writes to
// (glyphmill b.png -o - >> b.png) would be read while the text is appended
// to it: refused before anything is written, as cat refuses it. Only a
// regular file can be both; a terminal or a pipe never is.
bool CheckStandardOutputIsNoInput(const std::vector<std::string>& inputs, std::string& error) {
#if !defined(_WIN32)
  struct stat output {};
  if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return true;
  for (const std::string& input : inputs) {
    struct stat info {};
    const int found = input == "-" ? fstat(STDIN_FILENO, &info) : stat(input.c_str(), &info);
    if (found == 0 && info.st_dev == output.st_dev && info.st_ino == output.st_ino) {
      error = input + ": input file is output file (standard output goes to this image); nothing was written";
      return false;
    }
  }
#else
  (void)inputs;
  (void)error;
#endif
  return true;
}

}  // namespace

bool IsStreamedInput(const std::string& input) {
  if (input == "-") return true;
#if !defined(_WIN32)
  struct stat info {};
  return stat(input.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
#else
  return false;
#endif
}

bool PlanExports(const CliOptions& options, const std::optional<gmhost::Descriptor>& played,
                 std::vector<PlannedExport>& plans, std::string& error) {
  plans.clear();
  // An image from standard input or a pipe has no folder to write beside,
  // and the save dialog would read the same input.
  size_t streamed = 0;
  for (const std::string& input : options.inputs) {
    if (!IsStreamedInput(input)) continue;
    if (input == "-" && ++streamed > 1) {
      error = "- names standard input, which can be read once; give it once";
      return false;
    }
    if (options.output.empty() && !played) {
      error = input + ": an image from standard input or a pipe needs -o FILE, -o DIR/ or -o -";
      return false;
    }
    if (options.interactive || options.dialogs) {
      error = input +
              ": an image from standard input or a pipe cannot go with the save dialog (-i, --dialogs), "
              "which reads standard input; give -o";
      return false;
    }
  }
  OutputKind outputKind = OutputKind::NextToImage;
  std::string outputText;
  if (!ReadOutputOption(options.output, outputKind, outputText, error)) return false;
  if (outputKind == OutputKind::StandardOutput && !CheckStandardOutputIsNoInput(options.inputs, error)) return false;
  if (!options.output.empty() && played) {
    error = "-o and --play both say where the text goes; give one of them";
    return false;
  }
  // A replayed path is held to what -o takes: an empty one would write a
  // hidden ".txt" into the current folder.
  if (played && options.output.empty() && !CheckPlayedPath(*played, options.playPath, error)) return false;

  for (const std::string& input : options.inputs) {
    PlannedExport plan;
    PlanOne(input, options, played, outputKind, outputText, plan);
    plans.push_back(std::move(plan));
  }
  const FileSet inputFiles(options.inputs);
  if (!CheckTargets(plans, inputFiles, options, error)) return false;
  return CheckRecordTarget(options, plans, inputFiles, error);
}

}  // namespace glyphmill::cli
