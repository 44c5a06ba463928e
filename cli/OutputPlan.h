// Where each export writes, settled before anything is written: what the
// host hands the module (document name, recorded 'In  ' text, playInfo) and
// the file the module will write as a result, so that nothing the user did
// not name is replaced and no two exports of a batch write the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Options.h"
#include "gmhost/Host.h"

namespace glyphmill::cli {

// The longest text the module keeps for a path.
inline constexpr size_t kMaxModulePath = 254;

// A path split the way the module splits it: both slashes separate folders,
// a colon as the second character ends a drive, the last "." starts the
// extension.
struct PathParts {
  std::string drive, directory, base, extension;
};
PathParts SplitModulePath(const std::string& path);

// The folder part of a module path ("." for none).
std::string FolderOf(const std::string& path);
// For a folder that is not one: "X is not a folder" when something else
// stands there, else "the folder X does not exist".
std::string MissingFolderReason(const std::string& folder);

// The file the module writes without dialog, for a document name and the
// recorded path text (none: no 'In  ' key).
std::string ModuleOutputPath(const std::string& documentName, const std::optional<std::string>& recordedText);

// Files looked up once, so that checking many paths against many files stays
// cheap for long batches. A path is in the set when it is the same file as a
// member (device and inode, so links count) where both exist, or has the same
// absolute, normal path otherwise.
class FileSet {
 public:
  explicit FileSet(const std::vector<std::string>& paths);
  bool Contains(const std::string& path) const;

 private:
  std::set<std::string> everyIdentity_;
  std::set<std::string> missingIdentities_;
#if !defined(_WIN32)
  std::set<std::pair<uint64_t, uint64_t>> existing_;  // device and inode, what fs::equivalent compares there
#else
  std::vector<std::string> existing_;
#endif
};

enum class OutputKind { NextToImage, NamedFile, Folder, StandardOutput, Played, Dialog };

struct PlannedExport {
  std::string input;            // the image file as given
  std::string documentName;     // what the host puts in filename
  gmhost::Descriptor playback;  // the descriptor start reads
  int16_t playInfo = 0;         // 1: the module shows its dialog
  OutputKind kind = OutputKind::NextToImage;
  std::string target;        // the file the module will write; empty when a dialog decides
  bool targetNamed = false;  // the user named this file: it may be replaced
  std::string problem;       // why this image is not exported (nothing of it is written)
  bool skipped = false;      // --skip-existing: its text exists; `problem` holds the note
};

// TRUE for an image read from standard input or a pipe ("-", /dev/stdin when
// it is a pipe, a FIFO, a process substitution): read once, so it is copied
// before it is read, and it has no folder of its own to write beside.
bool IsStreamedInput(const std::string& input);

// The 'In  ' parameter's alias bytes for a path text, as the module records it.
gmhost::DescriptorValue PathAlias(const std::string& text);
// The recorded path text in a descriptor (up to its first NUL), or none.
std::optional<std::string> RecordedPathText(const gmhost::Descriptor& descriptor);
// Why --play refuses the action's 'In  ' path, and what the user can do
// about it: a path that is not text (control bytes, bytes that are not UTF-8,
// a value that is not a path), empty, too long for the module, a missing
// folder, or a file not ending in ".txt". An empty reason when --play takes
// it or the action has none.
struct PlayedPathProblem {
  std::string reason;
  std::string advice;
};
PlayedPathProblem PlayedPathRefusal(const gmhost::Descriptor& action);

// Plans every input. `played` is the descriptor of --play, when given. For
// standard output the plan's recorded folder is filled in later (it is a
// private temporary folder made at run time). A problem of one image (its
// target exists without --force, is a link, an input or not a file, its
// folder is missing, its path too long) goes into that plan's `problem`; the
// others are planned as usual. Returns false with a message for a usage
// error (an -o or --play the module cannot use, two images writing one file,
// a --record target that cannot be), which refuses the whole run before
// anything is written.
bool PlanExports(const CliOptions& options, const std::optional<gmhost::Descriptor>& played,
                 std::vector<PlannedExport>& plans, std::string& error);

}  // namespace glyphmill::cli
