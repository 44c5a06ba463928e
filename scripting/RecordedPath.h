// The output path recorded in, and replayed from, the host's actions.
#pragma once

#include "host/PIExport.h"
#include "host/ExportState.h"

constexpr DescriptorKeyID keyOutputPath = FourCC('I', 'n', ' ', ' ');

// TRUE when the parameters and both descriptor suites are complete.
bool DescriptorSuiteUsable(const PIDescriptorParameters* params);
// At start: the recorded path's handle, if any, into recordedPath (the
// module's from then on). TRUE when the save dialog is to be shown: the suites
// are unusable, or playInfo asks for it. A close code other than noErr and
// errMissingParameter goes to the result word.
bool ReadRecordedPath(ExportState* state);
// At finish: recordedPath into a new descriptor for the host, then disposed
// of. Stores no code.
void WriteRecordedPath(ExportState* state);
// TRUE when playInfo is plugInDialogDisplay.
bool DialogRequested(const PIDescriptorParameters* params);
// Closes the read token and disposes of the descriptor it read; clears both.
// Returns the close code.
int16_t EndDescriptorRead(PIDescriptorParameters* params, const HandleProcs* procs, PIReadDescriptor* token);
// Disposes of the old descriptor, closes the write token and hands the new
// descriptor to the host in params->descriptor; recordInfo becomes 0.
void EndDescriptorWrite(PIDescriptorParameters* params, const HandleProcs* procs, PIWriteDescriptor* token);
