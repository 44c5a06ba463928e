// Handles through the host's suite when it is usable, otherwise local handles
// of global memory: a locked master record that holds the locked data block's
// address, so both kinds reach their bytes through the master pointer.
#include "host/HandleService.h"

#include <cstring>

#include "win32/Win32Api.h"

namespace {

const UINT kLocalBlockFlags = GMEM_MOVEABLE | GMEM_ZEROINIT;
const char kLocalHandleTag[4] = {'O', 'T', 'O', 'F'};

// Unlocks and frees the global block whose locked address is `address`.
void FreeLockedBlock(const void* address) {
  HGLOBAL block = GlobalHandle(address);
  if (block == nullptr) return;
  GlobalUnlock(block);
  GlobalFree(block);
}

// Allocates a zero-filled block and locks it; null (nothing left allocated)
// when either step fails.
void* AllocateLockedBlock(SIZE_T bytes) {
  HGLOBAL block = GlobalAlloc(kLocalBlockFlags, bytes);
  if (block == nullptr) return nullptr;
  void* address = GlobalLock(block);
  if (address == nullptr) GlobalFree(block);
  return address;
}

Handle NewLocalHandle(int32_t size) {
  if (size < 0) return nullptr;
  auto* master = static_cast<LocalHandleRecord*>(AllocateLockedBlock(sizeof(LocalHandleRecord)));
  if (master == nullptr) return nullptr;
  void* data = AllocateLockedBlock(SIZE_T(size));
  if (data == nullptr) {
    FreeLockedBlock(master);
    return nullptr;
  }
  master->dataBlock = static_cast<Ptr>(data);
  std::memcpy(master->tag, kLocalHandleTag, sizeof master->tag);
  return &master->dataBlock;
}

LocalHandleRecord* LocalRecord(Handle handle) { return reinterpret_cast<LocalHandleRecord*>(handle); }

void DisposeLocalHandle(Handle handle) {
  LocalHandleRecord* master = LocalRecord(handle);
  if (master->dataBlock != nullptr) FreeLockedBlock(master->dataBlock);
  FreeLockedBlock(master);
}

int32_t LocalHandleSize(Handle handle) {
  if (handle == nullptr || LocalRecord(handle)->dataBlock == nullptr) return 0;
  HGLOBAL block = GlobalHandle(LocalRecord(handle)->dataBlock);
  if (block == nullptr) return 0;
  return int32_t(GlobalSize(block));
}

}  // namespace

bool HandleSuiteUsable(const HandleProcs* procs) {
  if (procs == nullptr) return false;
  if (procs->handleProcsVersion != kCurrentHandleProcsVersion) return false;
  if (uint16_t(procs->numHandleProcs) < uint16_t(kMinHandleProcsCount)) return false;
  // lockProc and unlockProc are announced by the count; these four are checked.
  return procs->newProc != nullptr && procs->disposeProc != nullptr && procs->getSizeProc != nullptr &&
         procs->setSizeProc != nullptr;
}

Handle HostNewHandle(const HandleProcs* procs, int32_t size) {
  if (HandleSuiteUsable(procs)) return procs->newProc(size);
  return NewLocalHandle(size);
}

void HostDisposeHandle(const HandleProcs* procs, Handle handle) {
  if (handle == nullptr) return;
  if (HandleSuiteUsable(procs)) {
    procs->disposeProc(handle);
    return;
  }
  DisposeLocalHandle(handle);
}

int32_t HostGetHandleSize(const HandleProcs* procs, Handle handle) {
  if (HandleSuiteUsable(procs)) return procs->getSizeProc(handle);
  return LocalHandleSize(handle);
}

Ptr HostLockHandle(const HandleProcs* procs, Handle handle, Boolean moveHigh) {
  if (HandleSuiteUsable(procs)) return procs->lockProc(handle, moveHigh);
  // Local blocks stay locked for their whole life; the address never moves.
  return handle == nullptr ? nullptr : *handle;
}

void HostUnlockHandle(const HandleProcs* procs, Handle handle) {
  if (HandleSuiteUsable(procs)) procs->unlockProc(handle);
}
