// Placeholder so the core links; replaced by the output path chooser.
#include "output/OutputPath.h"
void HandleToPString(const HandleProcs*, Handle, PString& out) { out.bytes[0] = 0; out.bytes[1] = 0; }
bool ChooseOutputPath(ExportState*) { return false; }
