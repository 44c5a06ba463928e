// Placeholder so the core links; replaced by the ramp table.
#include "convert/BandExport.h"
const char DensityRamp[256] = {};
