// Placeholder so the core links; replaced by the file lifecycle.
#include "output/OutputFile.h"
bool OpenOutputFile(ExportState*) { return false; }
bool CloseOutputFile(ExportState*) { return true; }
