// Helpers shared by the parts of the Win32 stand-in; not for module code.
#pragma once

#include "win32/Win32StandIn.h"

namespace win32_standin {

// The calling thread's last error, as GetLastError reports it.
void SetLastErrorCode(DWORD code);

// True when the armed fault counter reaches zero on this call (it is then
// disarmed). A counter of 0 or less is disarmed and never fires.
bool TakeFault(int Win32StandInFaults::*counter);

}  // namespace win32_standin
