// The module's persistent state and the helpers every part of the module
// shares. It sits at the bottom of the module: it depends only on the host's
// interface and our Win32 declarations, so every part may use it.
#pragma once

#include <cstdint>

#include "host/PIExport.h"
#include "win32/Win32Api.h"

// The only record that outlives a call. It lives in a handle that the host
// keeps in its data word; it is locked only while a call runs.
struct ExportState {
  int16_t* resultPtr;             // the host's result word of the current call
  ExportRecord* hostRecord;       // the host's record of the current call
  Boolean askUser;                // show the save dialog
  Boolean keptDefaultName;        // the user accepted the proposed file name
  int32_t outputFile;             // the open temporary file (HFILE) the text goes to, 0 for none
  char temporaryPath[_MAX_PATH];  // that file's path, NUL-terminated; empty when there is none
  Handle recordedPath;            // the output path text exchanged with scripting, or null
};

// The module's instance handle, set by the DLL entry point; for string
// resources and the save dialog.
extern HINSTANCE moduleInstance;

// TRUE for noErr; otherwise stores the code only while the word holds noErr
// and returns FALSE, so that the first code stored wins.
inline bool KeepFirstError(int16_t* result, int16_t code) {
  if (code == noErr) return true;
  if (*result == noErr) *result = code;
  return false;
}
