// Creating, closing and putting in place the output file.
#pragma once

#include "host/ExportState.h"

// Checks that the output path can be replaced and opens a new temporary file
// beside it for the text; FALSE with openErr, and nothing on disk changed.
bool OpenOutputFile(ExportState* state);
// Closes the temporary file; puts it in place of the output path when the
// result word holds no code (a replace that fails is openErr), removes it
// otherwise; then builds the recorded path text in filename and recordedPath.
// Always TRUE.
bool CloseOutputFile(ExportState* state);
