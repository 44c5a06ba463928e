// Placeholder so the core links; replaced by the band export.
#include "convert/BandExport.h"
int16_t RequestBand(ExportRecord*, const BandRequest&, const uint8_t**, int32_t*) { return 0; }
bool CheckAbort(ExportState*) { return true; }
int16_t WriteBytes(int32_t, const void*, int32_t) { return 0; }
bool ExportBands(ExportState*) { return true; }
