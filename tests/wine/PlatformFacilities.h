// What the shared test suites may use on either platform. On Linux these are
// the Win32 stand-in's test extras; on Windows the real KERNEL32 runs, which
// has no fault hooks and counts no global blocks, so this header gives
// substitutes that let the same suites compile there: the hooks cannot be
// armed (the tests that arm them skip on Windows) and the block count is not
// known (kGlobalBlocksCounted is false).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "win32/Win32Api.h"

#if defined(_WIN32)

struct Win32StandInFaults {
  int failGlobalAllocAt;
  int failGlobalLockAt;
  int failWriteAt;
  int shortWriteAt;
  int failCloseAt;
  int failOpenAt;
};

inline Win32StandInFaults& Win32StandInFaultHooks() {
  static Win32StandInFaults unused{};
  return unused;
}
// Unknown on Windows; leak checks of global blocks compare 0 with 0.
inline size_t Win32StandInLiveGlobalBlocks() { return 0; }
inline constexpr bool kGlobalBlocksCounted = false;
// Whether message boxes and the save dialog go to the stand-in's scripted UI
// (gmhost::UiScript); on Windows they are the real windows.
inline constexpr bool kScriptedUi = false;

// A test that needs the stand-in's fault hooks, its scripted UI or its
// resource registry skips on Windows with the reason.
#define GLYPHMILL_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "stand-in only: " << reason

#else

#include "win32/Win32StandIn.h"

inline constexpr bool kGlobalBlocksCounted = true;
inline constexpr bool kScriptedUi = true;
#define GLYPHMILL_SKIP_ON_WINDOWS(reason) static_cast<void>(0)

#endif
