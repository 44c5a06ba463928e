// The module's entry: one call per selector, the persistent state in the
// host's data word, and the selector handlers.
#include "convert/BandExport.h"
#include "host/HandleService.h"
#include "output/OutputFile.h"
#include "output/OutputPath.h"
#include "plugin/Handlers.h"
#include "scripting/RecordedPath.h"

HINSTANCE moduleInstance = nullptr;

namespace {

typedef void (*SelectorHandler)(ExportState* state);

// exportSelectorStart to exportSelectorPrepare, in selector order.
const SelectorHandler kSelectorHandlers[4] = {HandleStart, HandleContinue, HandleFinish, HandlePrepare};

// Buffer sizes for the about strings, terminating NUL included.
const int kAboutTextBuffer = 255;
const int kAboutCaptionBuffer = 60;

// Points the locked state at this call and clears the result word.
ExportState* BeginCall(ExportState* state, int16_t* result, ExportRecord* record) {
  state->resultPtr = result;
  *result = noErr;
  state->hostRecord = record;
  return state;
}

}  // namespace

#if defined(_WIN32)
#define GM_EXPORTED_ENTRY
#else
#define GM_EXPORTED_ENTRY __attribute__((visibility("default")))
#endif

extern "C" GM_EXPORTED_ENTRY void GM_CDECL PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result) {
  if (selector == exportSelectorAbout) {
    HandleAbout(static_cast<AboutRecord*>(record));
    return;
  }
  ExportRecord* exportRecord = static_cast<ExportRecord*>(record);
  ExportState* state = LockExportState(result, exportRecord, data);
  if (state == nullptr) {
    *result = memFullErr;
    return;
  }
  if (selector >= exportSelectorStart && selector <= exportSelectorPrepare) {
    kSelectorHandlers[selector - exportSelectorStart](state);
  } else {
    *state->resultPtr = exportBadParameters;
  }
  if (*data != 0) {
    // Read the suite before the unlock: the state may move once unlocked.
    const HandleProcs* procs = state->hostRecord->handleProcs;
    HostUnlockHandle(procs, reinterpret_cast<Handle>(*data));
  }
}

ExportState* LockExportState(int16_t* result, ExportRecord* record, intptr_t* data) {
  const HandleProcs* procs = record->handleProcs;
  if (*data != 0) {
    Ptr block = HostLockHandle(procs, reinterpret_cast<Handle>(*data), TRUE);
    if (block == nullptr) return nullptr;
    return BeginCall(reinterpret_cast<ExportState*>(block), result, record);
  }

  Handle handle = HostNewHandle(procs, int32_t(sizeof(ExportState)));
  if (handle == nullptr) return nullptr;
  Ptr block = HostLockHandle(procs, handle, TRUE);
  if (block == nullptr) {
    // Leave nothing behind, so the next call starts afresh.
    HostDisposeHandle(procs, handle);
    return nullptr;
  }
  ExportState* state = BeginCall(reinterpret_cast<ExportState*>(block), result, record);
  state->askUser = TRUE;
  state->keptDefaultName = FALSE;
  state->outputFile = 0;
  state->temporaryPath[0] = '\0';
  state->recordedPath = nullptr;
  *data = reinterpret_cast<intptr_t>(handle);
  return state;
}

void ResetExportState(ExportState* state) {
  state->askUser = TRUE;
  if (state->recordedPath != nullptr) HostDisposeHandle(state->hostRecord->handleProcs, state->recordedPath);
  state->recordedPath = nullptr;
}

void HandleAbout(AboutRecord* about) {
  char text[kAboutTextBuffer] = "";
  char caption[kAboutCaptionBuffer] = "";
  LoadStringA(moduleInstance, kStringAboutText, text, kAboutTextBuffer);
  LoadStringA(moduleInstance, kStringAboutCaption, caption, kAboutCaptionBuffer);
  HWND owner = nullptr;
  const auto* platform = about != nullptr ? static_cast<const PlatformData*>(about->platformData) : nullptr;
  if (platform != nullptr) owner = reinterpret_cast<HWND>(platform->hwnd);
  MessageBoxA(owner, text, caption, MB_OK | MB_ICONINFORMATION);
}

void HandlePrepare(ExportState* state) {
  ExportRecord* record = state->hostRecord;
  if (record->maxData > kMaxBandBytes) record->maxData = kMaxBandBytes;
}

void HandleStart(ExportState* state) {
  ExportRecord* record = state->hostRecord;
  if (record->imageMode == plugInModeBitmap) {
    *state->resultPtr = exportBadMode;
    return;
  }
  ResetExportState(state);
  // A code stored while reading does not stop the export; the file is
  // removed at close because the result word holds it.
  state->askUser = ReadRecordedPath(state) ? TRUE : FALSE;
  if (!ChooseOutputPath(state)) return;
  if (!OpenOutputFile(state)) return;
  ExportBands(state);
  CloseOutputFile(state);
  EmptyRequestRect(record);
}

void HandleContinue(ExportState* state) {
  // Start leaves nothing pending; a host that asks anyway gets no request.
  EmptyRequestRect(state->hostRecord);
  *state->resultPtr = userCanceledErr;
}

void HandleFinish(ExportState* state) { WriteRecordedPath(state); }

void EmptyRequestRect(ExportRecord* record) {
  record->theRect.top = 0;
  record->theRect.left = 0;
  record->theRect.bottom = 0;
  record->theRect.right = 0;
}

BOOL GlyphmillDllMain(HINSTANCE instance, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) moduleInstance = instance;
  return TRUE;
}
