// Turning the image into text, band by band.
#pragma once

#include <cstdint>

#include "host/PIExport.h"
#include "host/ExportState.h"

// The 256-step density ramp; the character for sample v is DensityRamp[255 - v].
extern const char DensityRamp[256];

struct BandRequest {
  int16_t top, left, bottom, right;
  int16_t loPlane, hiPlane;
};

// Requests one band from the host. On noErr `data` and `rowStride` describe it.
int16_t RequestBand(ExportRecord* record, const BandRequest& band, const uint8_t** data, int32_t* rowStride);
// TRUE to go on; FALSE when the user asked to stop (userCanceledErr kept as
// the first error).
bool CheckAbort(ExportState* state);
// One _lwrite of `count` bytes; writErr when it fails or comes up short.
int16_t WriteBytes(int32_t file, const void* bytes, int32_t count);
// Writes every row as one line; FALSE when it stopped (code in the result word).
bool ExportBands(ExportState* state);
