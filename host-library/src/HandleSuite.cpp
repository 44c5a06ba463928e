// The host's handle suite: blocks from malloc behind master pointers.
#include "HostImpl.h"

namespace gmhost {

namespace {

Handle GM_CDECL NewHandleProc(int32_t size) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return nullptr;
  ++h->newCalls;
  Handle made = nullptr;
  if (!(h->handleConfig.failNewAt > 0 && h->newCalls == h->handleConfig.failNewAt)) made = h->MakeHandle(size, false);
  h->Note("newProc", {size}, h->SerialOf(made));
  return made;
}

void Dispose(const char* name, Handle handle) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return;
  const int64_t serial = h->SerialOf(handle);
  h->Note(name, {serial});
  if (serial < 0) h->lastError = std::string(name) + ": a handle this host did not make, or one already disposed";
  h->Free(handle);
}

void GM_CDECL DisposeHandleProc(Handle handle) { Dispose("disposeProc", handle); }
void GM_CDECL DisposeRegularHandleProc(Handle handle) { Dispose("disposeRegularHandleProc", handle); }

int32_t GM_CDECL GetHandleSizeProc(Handle handle) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return 0;
  const HandleEntry* entry = h->Find(handle);
  int32_t size = entry ? entry->size : 0;
  if (h->handleConfig.negativeSizes) size = -1;
  h->Note("getSizeProc", {h->SerialOf(handle)}, size);
  return size;
}

OSErr GM_CDECL SetHandleSizeProc(Handle handle, int32_t size) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return kParamErr;
  HandleEntry* entry = h->Find(handle);
  OSErr code = entry ? h->Resize(*entry, size) : OSErr(kParamErr);
  h->Note("setSizeProc", {h->SerialOf(handle), size}, code);
  return code;
}

Ptr GM_CDECL LockHandleProc(Handle handle, Boolean moveHigh) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return nullptr;
  ++h->lockCalls;
  HandleEntry* entry = h->Find(handle);
  Ptr block = nullptr;
  if (entry != nullptr && !(h->handleConfig.failLockAt > 0 && h->lockCalls == h->handleConfig.failLockAt)) {
    ++entry->lockCount;
    block = entry->masterPointer;
  }
  h->Note("lockProc", {h->SerialOf(handle), moveHigh}, block != nullptr ? 1 : 0);
  return block;
}

void GM_CDECL UnlockHandleProc(Handle handle) {
  Host::Impl* h = CurrentImpl();
  if (h == nullptr) return;
  HandleEntry* entry = h->Find(handle);
  if (entry != nullptr && entry->lockCount > 0) --entry->lockCount;
  h->Note("unlockProc", {h->SerialOf(handle)});
}

void GM_CDECL RecoverSpaceProc(int32_t size) {
  Host::Impl* h = CurrentImpl();
  if (h != nullptr) h->Note("recoverSpaceProc", {size});
}

}  // namespace

void FillHandleProcs(HandleProcs& procs) {
  procs.newProc = &NewHandleProc;
  procs.disposeProc = &DisposeHandleProc;
  procs.getSizeProc = &GetHandleSizeProc;
  procs.setSizeProc = &SetHandleSizeProc;
  procs.lockProc = &LockHandleProc;
  procs.unlockProc = &UnlockHandleProc;
  procs.recoverSpaceProc = &RecoverSpaceProc;
  procs.disposeRegularHandleProc = &DisposeRegularHandleProc;
}

}  // namespace gmhost
