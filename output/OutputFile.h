// Creating, closing and removing the output file.
#pragma once

#include "plugin/ExportState.h"

// Replaces any file at the output path by a new empty one; FALSE with -23.
bool OpenOutputFile(ExportState* state);
// Closes the file, deletes it when the result word holds a code, and builds the
// recorded path text in filename and recordedPath. Always TRUE.
bool CloseOutputFile(ExportState* state);
