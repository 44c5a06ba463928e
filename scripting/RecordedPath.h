// The output path recorded in, and replayed from, the host's actions.
#pragma once

#include "host/PIExport.h"
#include "host/ExportState.h"

constexpr DescriptorKeyID keyOutputPath = FourCC('I', 'n', ' ', ' ');

bool DescriptorSuiteUsable(const PIDescriptorParameters* params);
// TRUE when the save dialog is to be shown.
bool ReadRecordedPath(ExportState* state);
void WriteRecordedPath(ExportState* state);
bool DialogRequested(const PIDescriptorParameters* params);
int16_t EndDescriptorRead(PIDescriptorParameters* params, const HandleProcs* procs, PIReadDescriptor* token);
void EndDescriptorWrite(PIDescriptorParameters* params, const HandleProcs* procs, PIWriteDescriptor* token);
