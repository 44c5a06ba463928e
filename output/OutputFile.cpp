// The output file's life: replaced by a new empty file before the band export,
// closed after it (and removed when the export failed), and its path kept as
// the text that an action records.
#include "output/OutputFile.h"

#include <cstring>

#include "host/HandleService.h"
#include "win32/Win32Api.h"

namespace {

enum : UINT { kCreateForWriting = OF_CREATE | OF_SHARE_EXCLUSIVE | OF_WRITE };
const size_t kMaxRecordedPathLength = 254;
const size_t kMaxPathFieldText = sizeof(ExportRecord::filename) - 1;

char* OutputPath(ExportRecord* record) { return reinterpret_cast<char*>(record->filename); }

// The output path as the file calls get it.
//
// OpenFile looks for a path that does not say where it starts (photo.txt,
// pics\photo.txt) in the program's folder, the system's folders and PATH as
// well as the current folder, and deletes the first file of that name it
// finds, while it creates the new file in the current folder. Such a path is
// therefore handed over from the current folder (.\photo.txt).
//
// OpenFile's record holds at most OFS_MAXPATHNAME - 1 characters of a path
// and fails on a longer one; a longer path is deleted and created with
// DeleteFileA and CreateFileA, which mean the same here.
struct FileCallPath {
  char text[_MAX_PATH];  // the prefix, at most 255 characters and the NUL
  bool fitsOpenFile;
};

#if defined(_WIN32)
const char kFromCurrentFolder[] = ".\\";
#else
const char kFromCurrentFolder[] = "./";
#endif

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// TRUE when the path says where it starts: a drive, a root, or the current or
// parent folder.
bool StartsSomewhere(const char* path) {
  if (path[0] != '\0' && path[1] == ':') return true;
  if (IsSeparator(path[0])) return true;
  if (path[0] == '.' && IsSeparator(path[1])) return true;
  return path[0] == '.' && path[1] == '.' && IsSeparator(path[2]);
}

FileCallPath PathForFileCalls(const char* path) {
  FileCallPath call;
  // The path field is 256 bytes; its text ends at its NUL or at 255 characters.
  size_t length = 0;
  while (length < kMaxPathFieldText && path[length] != '\0') ++length;
  size_t prefix = 0;
  if (length > 0 && !StartsSomewhere(path)) {
    prefix = sizeof kFromCurrentFolder - 1;
    std::memcpy(call.text, kFromCurrentFolder, prefix);
  }
  std::memcpy(call.text + prefix, path, length);
  call.text[prefix + length] = '\0';
  call.fitsOpenFile = prefix + length < OFS_MAXPATHNAME;
  return call;
}

// Deletes the file; ERROR_SUCCESS when it is gone, else the system's code
// (ERROR_FILE_NOT_FOUND when there was none).
DWORD DeleteFileAt(const FileCallPath& path, OFSTRUCT* reopen) {
  if (path.fitsOpenFile) {
    return OpenFile(path.text, reopen, OF_DELETE) == HFILE_ERROR ? DWORD(reopen->nErrCode) : DWORD(ERROR_SUCCESS);
  }
  return DeleteFileA(path.text) ? DWORD(ERROR_SUCCESS) : GetLastError();
}

// Creates the file empty, for writing only, shared with no one.
HFILE CreateFileAt(const FileCallPath& path, OFSTRUCT* reopen) {
  if (path.fitsOpenFile) return OpenFile(path.text, reopen, kCreateForWriting);
  const HANDLE file = CreateFileA(path.text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A Win32 file handle fits the 32 bits of an HFILE, which _lwrite and _lclose take.
  return file == INVALID_HANDLE_VALUE ? HFILE_ERROR : static_cast<HFILE>(reinterpret_cast<intptr_t>(file));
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
  const FileCallPath path = PathForFileCalls(OutputPath(state->hostRecord));
  state->outputFile = 0;

  OFSTRUCT reopen;
  std::memset(&reopen, 0, sizeof reopen);
  // No file there is fine; anything else that keeps the old file stops us.
  const DWORD deleted = DeleteFileAt(path, &reopen);
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
    *state->resultPtr = openErr;
    return false;
  }
  const HFILE file = CreateFileAt(path, &reopen);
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

  OFSTRUCT reopen;
  std::memset(&reopen, 0, sizeof reopen);
  if (*state->resultPtr != noErr) DeleteFileAt(PathForFileCalls(path), &reopen);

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
