// Warning messages from the string table and the host capability check.
#pragma once

#include <cstdint>

#include "host/PIExport.h"
#include "text/PString.h"
#include "win32/Win32Api.h"

enum : int16_t {
  kAlertShowFlag = 16990,              // the show flag the capability check passes
  kStringRequiresHostVersion = 16992,  // "This plug-in requires ... ^1 or later functionality."
};

// True when `advanceState` is present. Otherwise shows the warning that names
// the host version the module needs (3.0) and returns false.
bool RequireAdvanceState(AdvanceStateProc advanceState, HINSTANCE instance);

// Loads message `messageId` from `instance`'s string table, puts `param1` and
// `param2` (either may be null) at its markers ^1 and ^2 and shows it in a
// warning box owned by `owner` (may be null). Shows nothing when showFlag is 0.
void ShowAlert(HINSTANCE instance, HWND owner, int16_t showFlag, int16_t messageId, const PString* param1,
               const PString* param2);

// Replaces the markers ^0, ^1 and ^2 in `text` by the parameter texts (null or
// empty texts remove the marker), in one left-to-right scan.
void SubstituteParams(PString& text, const PString* param0, const PString* param1, const PString* param2);

// Writes `value` with at most `decimals` decimals (at least one digit after the
// point), rounding half up.
void FormatDecimal(PString& dest, double value, int16_t decimals);
