// Global memory: GlobalAlloc and friends over the C heap, with a registry so
// that a value that is not a live block is rejected instead of dereferenced.
//
// A fixed block's handle is its address, as on Windows. A moveable block's
// handle is the address of a small cell holding the block's address (the
// cell is Windows' master pointer); the block itself never moves.
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "win32/standin/StandInInternal.h"

using win32_standin::SetLastErrorCode;
using win32_standin::TakeFault;

namespace {

constexpr DWORD kErrorDiscarded = 157;
constexpr DWORD kErrorNotLocked = 158;

// The module runs as a 32-bit process, where no block can reach 2 GiB.
constexpr SIZE_T kLargestBlock = 0x7FFFFFFF;

struct MasterCell {
  void* data;
};

struct GlobalBlock {
  void* data = nullptr;  // null for a moveable block of 0 bytes (discarded)
  SIZE_T size = 0;
  bool moveable = false;
  unsigned lockCount = 0;
  MasterCell* cell = nullptr;  // moveable blocks only
};

// Ordered maps hold no memory once empty, so a module copy of the stand-in
// that is unloaded with no live blocks leaves nothing behind.
struct GlobalRegistry {
  std::mutex mutex;
  std::map<HGLOBAL, GlobalBlock> blocks;   // by handle
  std::map<const void*, HGLOBAL> handles;  // by block address
};

// Built in static storage and never destroyed, so that calls made while the
// process or the module shuts down still find it.
GlobalRegistry& Registry() {
  alignas(GlobalRegistry) static unsigned char storage[sizeof(GlobalRegistry)];
  static GlobalRegistry* registry = new (storage) GlobalRegistry;
  return *registry;
}

// The live block behind `mem`, or null with ERROR_INVALID_HANDLE set. The
// caller holds the registry's mutex.
GlobalBlock* FindBlock(GlobalRegistry& registry, HGLOBAL mem) {
  auto found = registry.blocks.find(mem);
  if (mem == nullptr || found == registry.blocks.end()) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &found->second;
}

}  // namespace

extern "C" HGLOBAL GM_WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (TakeFault(&Win32StandInFaults::failGlobalAllocAt) || bytes > kLargestBlock) {
    SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  GlobalBlock block;
  block.size = bytes;
  block.moveable = (flags & GMEM_MOVEABLE) != 0;
  // Every block starts zero-filled; a fixed block of 0 bytes still has an address.
  if (bytes > 0 || !block.moveable) {
    block.data = std::calloc(bytes > 0 ? bytes : 1, 1);
    if (block.data == nullptr) {
      SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  HGLOBAL handle = block.data;
  if (block.moveable) {
    block.cell = static_cast<MasterCell*>(std::malloc(sizeof(MasterCell)));
    if (block.cell == nullptr) {
      std::free(block.data);
      SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    block.cell->data = block.data;
    handle = block.cell;
  }
  GlobalRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.blocks.emplace(handle, block);
  if (block.data != nullptr) registry.handles.emplace(block.data, handle);
  return handle;
}

extern "C" LPVOID GM_WINAPI GlobalLock(HGLOBAL mem) {
  if (TakeFault(&Win32StandInFaults::failGlobalLockAt)) {
    SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  GlobalRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  GlobalBlock* block = FindBlock(registry, mem);
  if (block == nullptr) return nullptr;
  if (block->data == nullptr) {
    SetLastErrorCode(kErrorDiscarded);
    return nullptr;
  }
  if (block->moveable) ++block->lockCount;
  return block->data;
}

extern "C" BOOL GM_WINAPI GlobalUnlock(HGLOBAL mem) {
  GlobalRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  GlobalBlock* block = FindBlock(registry, mem);
  if (block == nullptr) return 0;
  if (!block->moveable) return 1;  // a fixed block counts as always locked
  if (block->lockCount == 0) {
    SetLastErrorCode(kErrorNotLocked);
    return 0;
  }
  if (--block->lockCount == 0) {
    SetLastErrorCode(ERROR_SUCCESS);
    return 0;
  }
  return 1;
}

extern "C" HGLOBAL GM_WINAPI GlobalFree(HGLOBAL mem) {
  if (mem == nullptr) return nullptr;
  GlobalRegistry& registry = Registry();
  GlobalBlock block;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto found = registry.blocks.find(mem);
    if (found == registry.blocks.end()) {
      SetLastErrorCode(ERROR_INVALID_HANDLE);
      return mem;
    }
    block = found->second;
    registry.blocks.erase(found);
    if (block.data != nullptr) registry.handles.erase(block.data);
  }
  std::free(block.data);
  std::free(block.cell);
  return nullptr;
}

extern "C" SIZE_T GM_WINAPI GlobalSize(HGLOBAL mem) {
  GlobalRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const GlobalBlock* block = FindBlock(registry, mem);
  return block == nullptr ? 0 : block->size;
}

extern "C" HGLOBAL GM_WINAPI GlobalHandle(LPCVOID mem) {
  GlobalRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto found = registry.handles.find(mem);
  if (mem == nullptr || found == registry.handles.end()) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found->second;
}

size_t Win32StandInLiveGlobalBlocks() {
  GlobalRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  return registry.blocks.size();
}
