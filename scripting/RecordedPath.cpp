// Placeholder so the core links; replaced by the recorded path exchange.
#include "scripting/RecordedPath.h"
bool DescriptorSuiteUsable(const PIDescriptorParameters*) { return false; }
bool ReadRecordedPath(ExportState*) { return true; }
void WriteRecordedPath(ExportState*) {}
bool DialogRequested(const PIDescriptorParameters*) { return false; }
int16_t EndDescriptorRead(PIDescriptorParameters*, const HandleProcs*, PIReadDescriptor*) { return 0; }
void EndDescriptorWrite(PIDescriptorParameters*, const HandleProcs*, PIWriteDescriptor*) {}
