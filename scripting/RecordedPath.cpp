// The output path as the one parameter the module records in the host's
// actions: read back at the start of a replay, handed over at finish.
#include "scripting/RecordedPath.h"

#include "host/HandleService.h"

namespace {

bool ReadSuiteComplete(const ReadDescriptorProcs* procs) {
  if (procs->readDescriptorProcsVersion != kCurrentReadDescriptorProcsVersion) return false;
  if (static_cast<uint16_t>(procs->numReadDescriptorProcs) < kReadDescriptorProcsCount) return false;
  // Every callback of the suite must be there, also those the module never calls.
  return procs->openReadDescriptorProc && procs->closeReadDescriptorProc && procs->getKeyProc &&
         procs->getIntegerProc && procs->getFloatProc && procs->getUnitFloatProc && procs->getBooleanProc &&
         procs->getTextProc && procs->getAliasProc && procs->getEnumeratedProc && procs->getClassProc &&
         procs->getSimpleReferenceProc && procs->getObjectProc && procs->getCountProc && procs->getStringProc &&
         procs->getPinnedIntegerProc && procs->getPinnedFloatProc && procs->getPinnedUnitFloatProc;
}

bool WriteSuiteComplete(const WriteDescriptorProcs* procs) {
  if (procs->writeDescriptorProcsVersion != kCurrentWriteDescriptorProcsVersion) return false;
  if (static_cast<uint16_t>(procs->numWriteDescriptorProcs) < kWriteDescriptorProcsCount) return false;
  return procs->openWriteDescriptorProc && procs->closeWriteDescriptorProc && procs->putIntegerProc &&
         procs->putFloatProc && procs->putUnitFloatProc && procs->putBooleanProc && procs->putTextProc &&
         procs->putAliasProc && procs->putEnumeratedProc && procs->putClassProc && procs->putSimpleReferenceProc &&
         procs->putObjectProc && procs->putCountProc && procs->putStringProc && procs->putScopedClassProc &&
         procs->putScopedObjectProc;
}

}  // namespace

bool DescriptorSuiteUsable(const PIDescriptorParameters* params) {
  if (params == nullptr) return false;
  if (params->descriptorParametersVersion != kCurrentDescriptorParametersVersion) return false;
  if (params->readDescriptorProcs == nullptr || params->writeDescriptorProcs == nullptr) return false;
  return ReadSuiteComplete(params->readDescriptorProcs) && WriteSuiteComplete(params->writeDescriptorProcs);
}

bool DialogRequested(const PIDescriptorParameters* params) {
  return params != nullptr && params->playInfo == plugInDialogDisplay;
}

int16_t EndDescriptorRead(PIDescriptorParameters* params, const HandleProcs* procs, PIReadDescriptor* token) {
  const int16_t closeResult = params->readDescriptorProcs->closeReadDescriptorProc(*token);
  // Once read, the host's descriptor is ours to dispose of.
  if (params->descriptor != nullptr) HostDisposeHandle(procs, params->descriptor);
  params->descriptor = nullptr;
  *token = nullptr;
  return closeResult;
}

void EndDescriptorWrite(PIDescriptorParameters* params, const HandleProcs* procs, PIWriteDescriptor* token) {
  if (params->descriptor != nullptr) HostDisposeHandle(procs, params->descriptor);
  params->descriptor = nullptr;
  PIDescriptorHandle written = nullptr;
  params->writeDescriptorProcs->closeWriteDescriptorProc(*token, &written);
  params->descriptor = written;
  params->recordInfo = 0;
  *token = nullptr;
}

bool ReadRecordedPath(ExportState* state) {
  ExportRecord* record = state->hostRecord;
  PIDescriptorParameters* params = record->descriptorParameters;
  if (!DescriptorSuiteUsable(params)) return true;

  const ReadDescriptorProcs* read = params->readDescriptorProcs;
  // The keys the module asks for, closed by 0. The host may mark in this
  // array the keys it has found, so each read gets a fresh one, valid until
  // the descriptor is closed.
  DescriptorKeyID recordedKeys[] = {keyOutputPath, 0};
  PIReadDescriptor token = read->openReadDescriptorProc(params->descriptor, recordedKeys);
  if (token != nullptr) {
    DescriptorKeyID key = 0;
    DescType type = 0;
    int32_t flags = 0;
    while (read->getKeyProc(token, &key, &type, &flags)) {
      if (key != keyOutputPath) continue;
      // A repeated key: the path read before is replaced, not leaked.
      if (state->recordedPath != nullptr) HostDisposeHandle(record->handleProcs, state->recordedPath);
      state->recordedPath = nullptr;
      read->getAliasProc(token, &state->recordedPath);
    }
    const int16_t closeResult = EndDescriptorRead(params, record->handleProcs, &token);
    if (closeResult != noErr && closeResult != errMissingParameter) *state->resultPtr = closeResult;
  }
  return DialogRequested(params);
}

void WriteRecordedPath(ExportState* state) {
  ExportRecord* record = state->hostRecord;
  PIDescriptorParameters* params = record->descriptorParameters;
  if (!DescriptorSuiteUsable(params)) return;

  PIWriteDescriptor token = params->writeDescriptorProcs->openWriteDescriptorProc();
  if (token == nullptr) return;
  if (state->recordedPath != nullptr) {
    params->writeDescriptorProcs->putAliasProc(token, keyOutputPath, state->recordedPath);
    HostDisposeHandle(record->handleProcs, state->recordedPath);
    state->recordedPath = nullptr;
  }
  EndDescriptorWrite(params, record->handleProcs, &token);
}
