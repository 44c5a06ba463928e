// Settling the output path: from the document name, a recorded path or
// folder, and the save dialog when the user may be asked.
#include "output/OutputPath.h"

#include <cstring>

#include "host/HandleService.h"
#include "win32/Win32Api.h"

namespace {

const char kTextExtension[] = "txt";
const char kDialogTitle[] = "Glyphmill";
// One filter entry: display text, pattern, and the closing empty entry.
const char kDialogFilter[] = "Glyphmill (*.txt)\0*.txt\0";
enum : DWORD { kSaveDialogFlags = OFN_LONGNAMES | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT };
enum : DWORD { kDialogBufferChars = 255 };

struct PathParts {
  char drive[_MAX_DRIVE];
  char dir[_MAX_DIR];
  char baseName[_MAX_FNAME];
  char extension[_MAX_EXT];
};

// Splits a path of at most 254 characters, so every part fits its buffer.
void SplitPath(const char* path, PathParts& parts) {
  _splitpath(path, parts.drive, parts.dir, parts.baseName, parts.extension);
}

void AppendText(PString& dest, const char* text) {
  AppendPString(dest, text, 0, static_cast<int16_t>(std::strlen(text)));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Copies a text into the record's 256-byte filename field, NUL-terminated.
void StoreInFilename(ExportRecord* record, const char* text) {
  const size_t length = std::strlen(text);
  std::memcpy(record->filename, text, length);
  record->filename[length] = '\0';
}

// The working path: the recorded path text (a folder completed with the
// document's base name), or the document name when nothing was recorded.
// Consumes the recorded handle either way.
void BuildWorkingPath(ExportState* state, const PString& documentName, PString& workingPath) {
  ExportRecord* record = state->hostRecord;
  if (state->recordedPath == nullptr) {
    workingPath = documentName;
    return;
  }

  PString recorded;
  HandleToPString(record->handleProcs, state->recordedPath, recorded);
  recorded.bytes[0] = static_cast<unsigned char>(std::strlen(recorded.Text()));  // ends at the first NUL

  workingPath = recorded;
  const unsigned length = recorded.Length();
  if (length > 0 && IsSeparator(recorded.Text()[length - 1])) {
    PathParts document;
    SplitPath(documentName.Text(), document);
    AppendText(workingPath, document.baseName);
    AppendPChar(workingPath, '.');
    AppendText(workingPath, kTextExtension);
  }

  HostDisposeHandle(record->handleProcs, state->recordedPath);
  state->recordedPath = nullptr;
}

}  // namespace

void HandleToPString(const HandleProcs* procs, Handle handle, PString& out) {
  ClearPString(out);
  if (handle == nullptr) return;
  const Ptr block = HostLockHandle(procs, handle, FALSE);
  if (block != nullptr) {
    int32_t size = HostGetHandleSize(procs, handle);
    if (size < 0) size = 0;  // a host's nonsense size reads as nothing
    if (size > int32_t(kPStringMaxLength)) size = kPStringMaxLength;
    AppendPString(out, block, 0, static_cast<int16_t>(size));
  }
  HostUnlockHandle(procs, handle);
}

bool ChooseOutputPath(ExportState* state) {
  ExportRecord* record = state->hostRecord;

  // The length byte may say 255; only what fits the 256-byte field is read.
  PString documentName;
  ClearPString(documentName);
  AppendPString(documentName, record->filename, 1, record->filename[0]);

  PString workingPath;
  BuildWorkingPath(state, documentName, workingPath);

  PathParts parts;
  SplitPath(workingPath.Text(), parts);

  if (!state->askUser) {
    // Refused rather than cut: a cut path could lose its extension and name
    // the document itself.
    const size_t length = std::strlen(parts.drive) + std::strlen(parts.dir) + std::strlen(parts.baseName) + 1 +
                          std::strlen(kTextExtension);
    if (length > kPStringMaxLength) {
      *state->resultPtr = openErr;
      return false;
    }
    char outputPath[kPStringMaxLength + 1];
    std::strcpy(outputPath, parts.drive);
    std::strcat(outputPath, parts.dir);
    std::strcat(outputPath, parts.baseName);
    std::strcat(outputPath, ".");
    std::strcat(outputPath, kTextExtension);
    StoreInFilename(record, outputPath);
    return true;
  }

  PString proposedName;
  ClearPString(proposedName);
  AppendText(proposedName, parts.baseName);
  AppendPChar(proposedName, '.');
  AppendText(proposedName, kTextExtension);

  PString initialFolder;
  ClearPString(initialFolder);
  AppendText(initialFolder, parts.drive);
  AppendText(initialFolder, parts.dir);

  // The file box opens with the base name; the default extension adds ".txt".
  StoreInFilename(record, parts.baseName);
  char fileTitle[256] = {};

  const PlatformData* platform = static_cast<const PlatformData*>(record->platformData);
  OPENFILENAMEA dialog;
  std::memset(&dialog, 0, sizeof dialog);
  dialog.lStructSize = kOpenFileNameOriginalSize;
  dialog.hwndOwner = platform != nullptr ? reinterpret_cast<HWND>(platform->hwnd) : nullptr;
  dialog.hInstance = moduleInstance;
  dialog.lpstrFilter = kDialogFilter;
  dialog.lpstrCustomFilter = nullptr;
  dialog.nMaxCustFilter = 0;
  dialog.nFilterIndex = 0;
  dialog.lpstrFile = reinterpret_cast<LPSTR>(record->filename);
  dialog.nMaxFile = kDialogBufferChars;
  dialog.lpstrFileTitle = fileTitle;
  dialog.nMaxFileTitle = kDialogBufferChars;
  dialog.lpstrInitialDir = initialFolder.Text();
  dialog.lpstrTitle = kDialogTitle;
  dialog.Flags = kSaveDialogFlags;
  dialog.nFileOffset = 0;
  dialog.nFileExtension = 0;
  dialog.lpstrDefExt = kTextExtension;
  dialog.lCustData = 0;
  dialog.lpfnHook = nullptr;
  dialog.lpTemplateName = nullptr;

  if (GetSaveFileNameA(&dialog) == 0) {
    *state->resultPtr = userCanceledErr;
    return false;
  }
  state->keptDefaultName = std::strncmp(proposedName.Text(), fileTitle, kDialogBufferChars) == 0;
  return true;
}
