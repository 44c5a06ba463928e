// The module's persistent state and its selector handlers.
#pragma once

#include <cstdint>

#include "host/PIExport.h"
#include "win32/Win32Api.h"

// The only record that outlives a call. It lives in a handle that the host
// keeps in its data word; it is locked only while a call runs.
struct ExportState {
  int16_t* resultPtr;        // the host's result word of the current call
  ExportRecord* hostRecord;  // the host's record of the current call
  Boolean askUser;           // show the save dialog
  Boolean keptDefaultName;   // the user accepted the proposed file name
  int32_t outputFile;        // the open temporary file (HFILE) the text goes to, 0 for none
  char temporaryPath[_MAX_PATH];  // that file's path, NUL-terminated; empty when there is none
  Handle recordedPath;       // the output path text exchanged with scripting, or null
};

// The module's instance handle, set by the DLL entry point.
extern HINSTANCE moduleInstance;

enum : int32_t { kMaxBandBytes = 524288 };
enum : UINT { kStringAboutText = 16000, kStringAboutCaption = 16001 };

// Finds or creates the state in the data word and locks it; null when it
// cannot. Clears the result word when it succeeds.
ExportState* LockExportState(int16_t* result, ExportRecord* record, intptr_t* data);
// Start of every export: dialog wanted, no recorded path.
void ResetExportState(ExportState* state);

void HandleAbout(AboutRecord* about);
void HandlePrepare(ExportState* state);
void HandleStart(ExportState* state);
void HandleContinue(ExportState* state);
void HandleFinish(ExportState* state);

// Sets theRect to all zeros, so the host requests nothing more.
void EmptyRequestRect(ExportRecord* record);
// TRUE for code 0; otherwise stores the code only while the word holds 0 and
// returns FALSE.
bool KeepFirstError(int16_t* result, int16_t code);

// The DLL entry point's work: remembers the instance on process attach.
BOOL GlyphmillDllMain(HINSTANCE instance, DWORD reason, void* reserved);
