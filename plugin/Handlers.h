// The selector handlers and the entry's helpers: used by the entry point in
// plugin/ alone (and by the tests that drive it).
#pragma once

#include <cstdint>

#include "host/ExportState.h"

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

// The DLL entry point's work: remembers the instance on process attach.
BOOL GlyphmillDllMain(HINSTANCE instance, DWORD reason, void* reserved);
