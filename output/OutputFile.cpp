// The output file's life. The text goes to a new temporary file beside the
// output path; only a complete export puts it in place of whatever stood
// there, in one replace, so a failed or stopped export leaves the old text as
// it was. The output path is kept as the text that an action records.
#include "output/OutputFile.h"

#include <cstring>
#include <initializer_list>

#include "host/HandleService.h"
#include "win32/Win32Api.h"

namespace {

const size_t kMaxRecordedPathLength = 254;
const size_t kMaxPathFieldText = sizeof(ExportRecord::filename) - 1;
// The longest path the file calls take (MAX_PATH less its NUL), and the
// longest name within a folder.
const size_t kMaxFileCallPath = _MAX_PATH - 1;
const size_t kMaxNameInFolder = 255;
// Names tried in each form before giving up: a name is taken only by a file
// that a process of the same id left behind.
const unsigned kTemporaryNameAttempts = 16;

char* OutputPath(ExportRecord* record) { return reinterpret_cast<char*>(record->filename); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The output path as the file calls get it, split into its folder (with its
// separator or drive, possibly empty) and its name.
struct TargetPath {
  char text[_MAX_PATH];
  size_t length;
  size_t folderLength;
};

TargetPath TargetOf(const char* field) {
  TargetPath target;
  // The path field is 256 bytes; its text ends at its NUL or at 255 characters.
  size_t length = 0;
  while (length < kMaxPathFieldText && field[length] != '\0') ++length;
  std::memcpy(target.text, field, length);
  target.text[length] = '\0';
  target.length = length;
  // "C:photo.txt" names a file in the drive's current folder.
  target.folderLength = length >= 2 && target.text[1] == ':' ? 2 : 0;
  for (size_t i = 0; i < length; ++i)
    if (IsSeparator(target.text[i])) target.folderLength = i + 1;
  return target;
}

// Appends `text` to `out` (holding `*used` characters) when it fits within
// `limit` characters.
bool Append(char* out, size_t* used, size_t limit, const char* text, size_t length) {
  if (length > limit - *used) return false;
  std::memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
  return true;
}

bool AppendDecimal(char* out, size_t* used, size_t limit, unsigned long value) {
  char digits[12];
  size_t count = 0;
  do {
    digits[sizeof digits - 1 - count++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  return Append(out, used, limit, digits + sizeof digits - count, count);
}

// The temporary file's path for one attempt, in the output path's folder:
//   <name>.glyphmill-<process id>.tmp, <name>.glyphmill-<process id>-2.tmp, ...
// or, in the short form for names that leave no room for that,
//   glyphmill-<process id>.tmp, glyphmill-<process id>-2.tmp, ...
// FALSE when the path or its name would be too long for the file calls.
bool TemporaryPath(const TargetPath& target, bool withTargetName, unsigned long processId, unsigned attempt,
                   char* out) {
  static const char kMark[] = "glyphmill-";
  static const char kEnding[] = ".tmp";
  size_t used = 0;
  out[0] = '\0';
  bool fits = Append(out, &used, kMaxFileCallPath, target.text, target.folderLength);
  const size_t nameStart = used;
  if (withTargetName) {
    fits = fits &&
           Append(out, &used, kMaxFileCallPath, target.text + target.folderLength, target.length - target.folderLength);
    fits = fits && Append(out, &used, kMaxFileCallPath, ".", 1);
  }
  fits = fits && Append(out, &used, kMaxFileCallPath, kMark, sizeof kMark - 1);
  fits = fits && AppendDecimal(out, &used, kMaxFileCallPath, processId);
  if (attempt > 1) {
    fits = fits && Append(out, &used, kMaxFileCallPath, "-", 1);
    fits = fits && AppendDecimal(out, &used, kMaxFileCallPath, attempt);
  }
  fits = fits && Append(out, &used, kMaxFileCallPath, kEnding, sizeof kEnding - 1);
  return fits && used - nameStart <= kMaxNameInFolder;
}

// TRUE when the replace at the end can put a file at the output path: no file
// is there (in a folder that exists), or a regular file that may be written
// and that no one holds open.
bool TargetCanBeReplaced(const char* path) {
  const HANDLE probe = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  const bool isFile = GetFileType(probe) == FILE_TYPE_DISK;
  CloseHandle(probe);
  return isFile;
}

// Creates the temporary file, new and empty, for writing only, shared with
// no one; never opens a file that is already there. Its path goes to `path`
// (empty on failure).
HFILE CreateTemporaryFile(const TargetPath& target, char* path) {
  const unsigned long processId = GetCurrentProcessId();
  for (const bool withTargetName : {true, false}) {
    for (unsigned attempt = 1; attempt <= kTemporaryNameAttempts; ++attempt) {
      if (!TemporaryPath(target, withTargetName, processId, attempt, path)) break;
      const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      // A Win32 file handle fits the 32 bits of an HFILE, which _lwrite and _lclose take.
      if (file != INVALID_HANDLE_VALUE) return static_cast<HFILE>(reinterpret_cast<intptr_t>(file));
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        path[0] = '\0';
        return HFILE_ERROR;
      }
    }
  }
  path[0] = '\0';
  return HFILE_ERROR;
}

// The recorded path text as a handle of exactly length + 2 bytes: the text and
// two NUL bytes. Null when no memory can be had.
Handle NewRecordedPathHandle(const HandleProcs* procs, const char* text, size_t length) {
  const int32_t size = static_cast<int32_t>(length + 2);
  Handle handle = HostNewHandle(procs, size);
  if (handle == nullptr) return nullptr;
  const Ptr block = HostLockHandle(procs, handle, FALSE);
  if (block == nullptr) {
    HostDisposeHandle(procs, handle);
    return nullptr;
  }
  std::memcpy(block, text, length);
  block[length] = '\0';
  block[length + 1] = '\0';
  HostUnlockHandle(procs, handle);
  return handle;
}

}  // namespace

bool OpenOutputFile(ExportState* state) {
  state->outputFile = 0;
  state->temporaryPath[0] = '\0';
  const TargetPath target = TargetOf(OutputPath(state->hostRecord));
  // What the replace would refuse is refused now, before any band is asked
  // for; the replace checks again at the end.
  if (!TargetCanBeReplaced(target.text)) {
    *state->resultPtr = openErr;
    return false;
  }
  const HFILE file = CreateTemporaryFile(target, state->temporaryPath);
  if (file == HFILE_ERROR) {
    *state->resultPtr = openErr;
    return false;
  }
  state->outputFile = file;
  return true;
}

bool CloseOutputFile(ExportState* state) {
  ExportRecord* record = state->hostRecord;
  char* path = OutputPath(record);

  if (state->outputFile != 0) {
    // A close that fails may have lost buffered lines: a failed write.
    if (_lclose(static_cast<HFILE>(state->outputFile)) == HFILE_ERROR) KeepFirstError(state->resultPtr, writErr);
    state->outputFile = 0;
  }

  if (state->temporaryPath[0] != '\0') {
    // Only a complete text takes the old one's place, in a single step. No
    // flush is forced first: the text is as safe as any file just written.
    const TargetPath target = TargetOf(path);
    if (*state->resultPtr == noErr && !MoveFileExA(state->temporaryPath, target.text, MOVEFILE_REPLACE_EXISTING))
      *state->resultPtr = openErr;
    if (*state->resultPtr != noErr) DeleteFileA(state->temporaryPath);
    state->temporaryPath[0] = '\0';
  }

  // Only a written file makes the document safe to close unasked.
  if (*state->resultPtr == noErr) record->dirty = FALSE;

  // The text: the whole path, or its folder when the proposed name was kept.
  char text[sizeof record->filename];
  std::strncpy(text, path, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  if (state->keptDefaultName) {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], baseName[_MAX_FNAME], extension[_MAX_EXT];
    _splitpath(path, drive, dir, baseName, extension);
    std::strcpy(text, drive);
    std::strcat(text, dir);
  }
  size_t length = std::strlen(text);
  if (length > kMaxRecordedPathLength) length = kMaxRecordedPathLength;
  text[length] = '\0';
  std::memcpy(path, text, length + 1);

  state->recordedPath = NewRecordedPathHandle(record->handleProcs, text, length);
  return true;
}
