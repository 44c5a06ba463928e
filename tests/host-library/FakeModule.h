// A tiny module for testing the host: its PluginMain runs whatever the test
// scripts for the current selector.
#pragma once

#include <cstdint>
#include <functional>

#include "gmhost/Host.h"

namespace fake {

using Script = std::function<void(int16_t selector, void* record, intptr_t* data, int16_t* result)>;

inline Script& CurrentScript() {
  static Script script;
  return script;
}

inline void GM_CDECL Main(int16_t selector, void* record, intptr_t* data, int16_t* result) {
  if (CurrentScript()) CurrentScript()(selector, record, data, result);
}

// Runs `body` for start only, with the export record.
inline Script OnStart(std::function<void(ExportRecord&, int16_t*)> body) {
  return [body](int16_t selector, void* record, intptr_t*, int16_t* result) {
    if (selector == exportSelectorStart) body(*static_cast<ExportRecord*>(record), result);
  };
}

// Asks for one band and returns advanceState's code.
inline OSErr Request(ExportRecord& r, int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t lo,
                     int16_t hi) {
  r.theRect = Rect{top, left, bottom, right};
  r.loPlane = lo;
  r.hiPlane = hi;
  return r.advanceState();
}

}  // namespace fake
