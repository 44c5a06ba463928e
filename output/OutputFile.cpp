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

char* OutputPath(ExportRecord* record) { return reinterpret_cast<char*>(record->filename); }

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
  const char* path = OutputPath(state->hostRecord);
  state->outputFile = 0;

  OFSTRUCT reopen;
  std::memset(&reopen, 0, sizeof reopen);
  // No file there is fine; anything else that keeps the old file stops us.
  if (OpenFile(path, &reopen, OF_DELETE) == HFILE_ERROR && reopen.nErrCode != ERROR_FILE_NOT_FOUND) {
    *state->resultPtr = openErr;
    return false;
  }
  const HFILE file = OpenFile(path, &reopen, kCreateForWriting);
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
  if (*state->resultPtr != noErr) OpenFile(path, &reopen, OF_DELETE);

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
