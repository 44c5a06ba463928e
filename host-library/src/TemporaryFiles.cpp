/*
 * Builds the candidate paths for a temporary file beside the target, in the order they are to be
 * tried. For target "a.txt" and process 7 they run from "a.txt.glyphmill-7.tmp" through
 * "a.txt.glyphmill-7-16.tmp", then "glyphmill-7.tmp" and its numbered forms. Nothing here touches
 * the file system.
 */
#include "gmhost/TemporaryFiles.h"

namespace gmhost {
namespace {

constexpr size_t kMaxFileCallPath = 259;
constexpr size_t kMaxNameInFolder = 255;
constexpr unsigned kAttempts = 16;

// Where the file name starts: after the last separator, or a drive's colon.
size_t FolderLength(const std::string& target) {
  size_t folder = target.size() >= 2 && target[1] == ':' ? 2 : 0;
  const size_t separator = target.find_last_of("\\/");
  if (separator != std::string::npos) folder = separator + 1;
  return folder;
}

}  // namespace

std::vector<std::string> TemporaryPaths(const std::string& target, unsigned long processId, size_t maxPath,
                                        size_t maxName) {
  std::vector<std::string> paths;
  const size_t folderLength = FolderLength(target);
  const std::string folder = target.substr(0, folderLength), name = target.substr(folderLength);
  for (const bool withTargetName : {true, false}) {
    for (unsigned attempt = 1; attempt <= kAttempts; ++attempt) {
      std::string file = withTargetName ? name + "." : std::string();
      file += "glyphmill-" + std::to_string(processId);
      if (attempt > 1) file += "-" + std::to_string(attempt);
      file += ".tmp";
      // Later attempts are no shorter, so the first misfit ends this form; the form without the
      // target's name still gets its turn. The list is empty when neither fits.
      if (folder.size() + file.size() > maxPath || file.size() > maxName) break;
      paths.push_back(folder + file);
    }
  }
  return paths;
}

std::vector<std::string> ModuleTemporaryPaths(const std::string& target, unsigned long processId) {
  return TemporaryPaths(target, processId, kMaxFileCallPath, kMaxNameInFolder);
}

}  // namespace gmhost
