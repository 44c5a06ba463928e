// The band export: pulls the image from the host band by band and writes one
// text line per row, one ramp character per sample.
#include "convert/BandExport.h"

#include <cstdlib>

#include "convert/RowConversion.h"
#include "text/Alerts.h"
#include "win32/Win32Api.h"

int16_t RequestBand(ExportRecord* record, const BandRequest& band, const uint8_t** data, int32_t* rowStride) {
  *data = nullptr;
  *rowStride = 0;
  // A host without bands gets the warning and a quiet stop; the record stays as it is.
  if (!RequireAdvanceState(record->advanceState, moduleInstance)) return userCanceledErr;

  record->theRect.top = band.top;
  record->theRect.left = band.left;
  record->theRect.bottom = band.bottom;
  record->theRect.right = band.right;
  record->loPlane = band.loPlane;
  record->hiPlane = band.hiPlane;

  const int16_t code = record->advanceState();
  if (code == noErr) {
    *data = static_cast<const uint8_t*>(record->data);
    *rowStride = record->rowBytes;
  }
  return code;
}

bool CheckAbort(ExportState* state) {
  const TestAbortProc abortProc = state->hostRecord->abortProc;
  // A host that offers no way to stop never asks to.
  if (abortProc == nullptr || !abortProc()) return true;
  KeepFirstError(state->resultPtr, userCanceledErr);
  return false;
}

int16_t WriteBytes(int32_t file, const void* bytes, int32_t count) {
  const UINT wanted = static_cast<UINT>(count);
  const UINT written = _lwrite(static_cast<HFILE>(file), static_cast<const char*>(bytes), wanted);
  // HFILE_ERROR, and a write that stops short, both lose part of the line.
  return written == wanted ? noErr : writErr;
}

namespace {

// A band the host reports as delivered must be there, with its rows at least
// a row apart: anything else would have the module read memory that is not
// the image. (A single row has no stride to check.)
bool BandReadable(const uint8_t* data, int32_t rowStride, int32_t bandRows, int32_t lineLength) {
  if (data == nullptr) return false;
  return bandRows <= 1 || std::llabs(static_cast<long long>(rowStride)) >= lineLength;
}

void ReportProgress(const ExportRecord* record, int32_t done, int32_t total) {
  if (record->progressProc != nullptr) record->progressProc(done, total);
}

// Converts and writes the rows of one delivered band. FALSE when the user
// stopped or a write failed (the code is kept in the result word).
bool WriteBandRows(ExportState* state, int32_t top, int32_t bottom, const uint8_t* rows, int32_t rowStride, char* line,
                   int32_t lineLength) {
  const ExportRecord* record = state->hostRecord;
  const RowConverter converter = RowConverterForRows(lineLength);
  const uint8_t* row = rows;
  for (int32_t r = top; r < bottom; ++r) {
    ReportProgress(record, r, record->imageSize.v);
    ConvertSamples(converter, row, line, lineLength);
    line[lineLength] = '\n';
    // The row just converted is dropped when the user stops here.
    if (!CheckAbort(state)) return false;
    if (!KeepFirstError(state->resultPtr, WriteBytes(state->outputFile, line, lineLength + 1))) return false;
    row += rowStride;
  }
  return true;
}

}  // namespace

bool ExportBands(ExportState* state) {
  ExportRecord* record = state->hostRecord;
  const int32_t rows = record->imageSize.v;
  const int32_t columns = record->imageSize.h;
  const int32_t planes = record->planes;

  if (rows <= 0) return true;
  // The host always reports at least one column and one plane; a record that
  // does not cannot be divided into bands.
  if (columns <= 0 || planes <= 0) {
    KeepFirstError(state->resultPtr, exportBadParameters);
    return false;
  }

  int32_t rowsPerBand = record->maxData / columns / planes;
  if (rowsPerBand < 1) rowsPerBand = 1;
  const int32_t lineLength = columns * planes;

  for (int32_t top = 0; top < rows;) {
    const int32_t bottom = (top + rowsPerBand >= rows) ? rows : top + rowsPerBand;

    char* line = static_cast<char*>(std::malloc(static_cast<size_t>(lineLength) + 1));
    if (line == nullptr) {
      KeepFirstError(state->resultPtr, memFullErr);
      return false;
    }
    if (!CheckAbort(state)) {
      std::free(line);
      return false;
    }

    BandRequest band{};
    band.top = static_cast<int16_t>(top);
    band.left = 0;
    band.bottom = static_cast<int16_t>(bottom);
    band.right = static_cast<int16_t>(columns);
    band.loPlane = 0;
    band.hiPlane = static_cast<int16_t>(planes - 1);
    const uint8_t* data = nullptr;
    int32_t rowStride = 0;
    if (!KeepFirstError(state->resultPtr, RequestBand(record, band, &data, &rowStride))) {
      std::free(line);
      return false;
    }
    if (!BandReadable(data, rowStride, bottom - top, lineLength)) {
      KeepFirstError(state->resultPtr, exportBadParameters);
      std::free(line);
      return false;
    }

    const bool written = WriteBandRows(state, top, bottom, data, rowStride, line, lineLength);
    std::free(line);
    if (!written) return false;
    top = bottom;
  }
  return true;
}
