// Last error and fault hooks.
#include <mutex>

#include "win32/standin/StandInInternal.h"

namespace {

thread_local DWORD lastErrorCode = ERROR_SUCCESS;

std::mutex& FaultMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

namespace win32_standin {

void SetLastErrorCode(DWORD code) { lastErrorCode = code; }

// Each call lowers a positive counter by one, and only the call that brings it to zero reports a
// fault: set to 3, the third call fails and later ones pass. Zero or less means no fault.
bool TakeFault(int Win32StandInFaults::*counter) {
  std::lock_guard<std::mutex> guard(FaultMutex());
  int& remaining = Win32StandInFaultHooks().*counter;
  if (remaining <= 0) return false;
  return --remaining == 0;
}

}  // namespace win32_standin

Win32StandInFaults& Win32StandInFaultHooks() {
  static Win32StandInFaults faults{};
  return faults;
}

extern "C" DWORD GM_WINAPI GetLastError(void) { return lastErrorCode; }
