// Settling the output path, with or without the save dialog.
#pragma once

#include "host/PIExport.h"
#include "host/ExportState.h"
#include "text/PString.h"

// Reads at most 254 bytes of a handle into `out` (empty when nothing can be read).
void HandleToPString(const HandleProcs* procs, Handle handle, PString& out);
// Leaves the NUL-terminated output path in the record's filename. FALSE when
// the dialog was cancelled (userCanceledErr) or the path cannot be built
// (openErr).
bool ChooseOutputPath(ExportState* state);
