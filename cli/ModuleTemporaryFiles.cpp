#include "ModuleTemporaryFiles.h"

#include <csignal>
#include <cstring>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#else
#include <cstdio>
#endif

namespace glyphmill::cli {
namespace {

// The longest path the module's file calls take, and the most names it
// tries for one target (two forms, 16 attempts each).
constexpr size_t kMaxFileCallPath = 259;
constexpr unsigned kAttempts = 16;

// Paths a signal handler may remove: filled while no signal can look
// (count 0), then published by setting the count.
constexpr size_t kArmedSlots = 2 * kAttempts + 1;
char armedPaths[kArmedSlots][kMaxFileCallPath + 1];
char armedFolder[4096];
char armedFolderText[4096];
char armedLockFile[kMaxFileCallPath + 1];
char armedInputCopy[4096];
volatile std::sig_atomic_t armedCount = 0;
volatile std::sig_atomic_t lockFileArmed = 0;
volatile std::sig_atomic_t folderArmed = 0;
volatile std::sig_atomic_t inputCopyArmed = 0;

#if !defined(_WIN32)
// The target whose text ArmedTextInPlace looks for, and the files (device
// and inode) the module had made for it, one of which a rename puts there.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};
char placementTarget[4096];
FileIdentity placementFiles[kArmedSlots];
volatile std::sig_atomic_t placementCount = 0;
#endif
volatile std::sig_atomic_t textInPlaceNoted = 0;

#if !defined(_WIN32)
void UnlinkRegularFile(const char* path) {
  struct stat info {};
  if (lstat(path, &info) == 0 && S_ISREG(info.st_mode)) unlink(path);
}
#endif

}  // namespace

void ArmTemporaryFileRemoval(const std::string& target, const std::string& heldLockFile, bool watchPlacement) {
  DisarmTemporaryFileRemoval();
  if (!heldLockFile.empty() && heldLockFile.size() <= kMaxFileCallPath) {
    std::memcpy(armedLockFile, heldLockFile.c_str(), heldLockFile.size() + 1);
    lockFileArmed = 1;
  }
#if !defined(_WIN32)
  const std::vector<std::string> paths = ModuleTemporaryPaths(target, static_cast<unsigned long>(getpid()));
  if (watchPlacement) ForgetTextPlacement();
  const bool watched = watchPlacement && target.size() < sizeof placementTarget;
  if (watched) std::memcpy(placementTarget, target.c_str(), target.size() + 1);
#else
  (void)target;  // no signal handler removes files on Windows
  (void)watchPlacement;
  const std::vector<std::string> paths;
#endif
  size_t count = 0, placements = 0;
  for (const std::string& path : paths) {
    if (count == kArmedSlots || path.size() > kMaxFileCallPath) break;
    std::memcpy(armedPaths[count], path.c_str(), path.size() + 1);
    ++count;
#if !defined(_WIN32)
    // Of the names the module may have taken, those it has.
    struct stat info {};
    if (watched && lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      placementFiles[placements++] = FileIdentity{info.st_dev, info.st_ino};
#endif
  }
  armedCount = static_cast<std::sig_atomic_t>(count);
#if !defined(_WIN32)
  if (watched) placementCount = static_cast<std::sig_atomic_t>(placements);
#else
  (void)placements;
#endif
}

void DisarmTemporaryFileRemoval() {
  armedCount = 0;
  lockFileArmed = 0;
}

void ArmPrivateFolderRemoval(const std::string& folder, const std::string& textInside) {
  folderArmed = 0;
  if (folder.empty() || folder.size() >= sizeof armedFolder || textInside.size() >= sizeof armedFolderText) return;
  std::memcpy(armedFolder, folder.c_str(), folder.size() + 1);
  std::memcpy(armedFolderText, textInside.c_str(), textInside.size() + 1);
  folderArmed = 1;
}

void DisarmPrivateFolderRemoval() { folderArmed = 0; }

void ArmInputCopyRemoval(const std::string& path) {
  inputCopyArmed = 0;
  if (path.empty() || path.size() >= sizeof armedInputCopy) return;
  std::memcpy(armedInputCopy, path.c_str(), path.size() + 1);
  inputCopyArmed = 1;
}

void DisarmInputCopyRemoval() { inputCopyArmed = 0; }

void RemoveTemporaryFilesNow() {
#if !defined(_WIN32)
  const std::sig_atomic_t count = armedCount;
  for (std::sig_atomic_t i = 0; i < count; ++i) UnlinkRegularFile(armedPaths[i]);
  // Removed by its holder, as the lock's own release does; the lock goes
  // with the process.
  if (lockFileArmed) UnlinkRegularFile(armedLockFile);
  if (folderArmed) {
    if (armedFolderText[0] != '\0') UnlinkRegularFile(armedFolderText);
    rmdir(armedFolder);
  }
  if (inputCopyArmed) UnlinkRegularFile(armedInputCopy);
#endif
}

bool ArmedTextInPlace() {
  if (textInPlaceNoted) return true;
#if !defined(_WIN32)
  const std::sig_atomic_t count = placementCount;
  if (count == 0) return false;
  struct stat info {};
  if (lstat(placementTarget, &info) != 0) return false;
  for (std::sig_atomic_t i = 0; i < count; ++i)
    if (placementFiles[i].device == info.st_dev && placementFiles[i].inode == info.st_ino) return true;
#endif
  return false;
}

void NoteTextInPlace() { textInPlaceNoted = 1; }

void ForgetTextPlacement() {
  textInPlaceNoted = 0;
#if !defined(_WIN32)
  placementCount = 0;
#endif
}

}  // namespace glyphmill::cli
