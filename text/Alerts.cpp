// Warnings from the string table, their ^0/^1/^2 markers, decimal number
// texts, and the check that the host can deliver the image in bands.
#include "text/Alerts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The host version named in the warning, written with one decimal.
const double kRequiredHostVersion = 3.0;
const int16_t kRequiredHostVersionDecimals = 1;

// The message buffer: at most 254 characters and the NUL.
const int kMessageBuffer = 255;

// Decimals beyond this change no visible character: the text ends at 254
// characters, and no double has significant digits this far after the point.
const int kMaxFormattedDecimals = 360;
// Integer digits of the largest double, and one for a carry.
const int kMaxIntegerDigits = 310;

// A value's decimal digits around the point, for rounding and writing.
struct DecimalDigits {
  // integer[0] is the units digit, integer[1] the tens, and so on.
  unsigned char integer[kMaxIntegerDigits];
  int integerCount;  // digits in use (at least 1)
  // fraction[k] is the k-th decimal (1-based), kept up to `kept`.
  unsigned char fraction[kMaxFormattedDecimals + 2];
  int kept;
  bool nonZeroBeyondKept;  // some decimal after `kept` is not 0
};

// Fills `out` with the digits of the shortest text that reads back as
// `magnitude` (finite, not negative), keeping `kept` decimals.
void ToDecimalDigits(double magnitude, int kept, DecimalDigits& out) {
  std::memset(out.integer, 0, sizeof out.integer);
  std::memset(out.fraction, 0, sizeof out.fraction);
  out.integerCount = 1;
  out.kept = kept;
  out.nonZeroBeyondKept = false;

  // "d.ddde+XX": the first digit's place is 10^XX, each further one a tenth of that.
  char text[40];
  std::to_chars_result written = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  if (written.ec != std::errc()) return;
  const char* exponentMark = std::find(text, written.ptr, 'e');
  int exponent = 0;
  if (exponentMark != written.ptr)
    std::from_chars(exponentMark + (exponentMark[1] == '+' ? 2 : 1), written.ptr, exponent);

  int place = exponent;
  for (const char* c = text; c != exponentMark; ++c) {
    if (*c < '0' || *c > '9') continue;
    unsigned char digit = static_cast<unsigned char>(*c - '0');
    if (place >= 0) {
      if (place < kMaxIntegerDigits - 1) {
        out.integer[place] = digit;
        out.integerCount = std::max(out.integerCount, place + 1);
      }
    } else if (-place <= kept) {
      out.fraction[-place] = digit;
    } else if (digit != 0) {
      out.nonZeroBeyondKept = true;
    }
    --place;
  }
}

// Adds one unit at decimal `position` (0: the units digit), carrying upwards.
void AddUnitAt(DecimalDigits& value, int position) {
  for (int k = position; k >= 1; --k) {
    if (++value.fraction[k] < 10) return;
    value.fraction[k] = 0;
  }
  for (int i = 0; i < kMaxIntegerDigits; ++i) {
    if (++value.integer[i] < 10) {
      value.integerCount = std::max(value.integerCount, i + 1);
      return;
    }
    value.integer[i] = 0;
  }
}

// True when every decimal after `position` is 0.
bool FractionEndsAt(const DecimalDigits& value, int position) {
  if (value.nonZeroBeyondKept) return false;
  for (int k = position + 1; k <= value.kept; ++k)
    if (value.fraction[k] != 0) return false;
  return true;
}

}  // namespace

bool RequireAdvanceState(AdvanceStateProc advanceState, HINSTANCE instance) {
  if (advanceState != nullptr) return true;
  PString version;
  ClearPString(version);
  FormatDecimal(version, kRequiredHostVersion, kRequiredHostVersionDecimals);
  ShowAlert(instance, nullptr, kAlertShowFlag, kStringRequiresHostVersion, &version, nullptr);
  return false;
}

void ShowAlert(HINSTANCE instance, HWND owner, int16_t showFlag, int16_t messageId, const PString* param1,
               const PString* param2) {
  if (showFlag == 0) return;
  PString message;
  ClearPString(message);
  if (messageId > 0) {
    char loaded[kMessageBuffer] = "";
    LoadStringA(instance, UINT(messageId), loaded, kMessageBuffer);
    loaded[kMessageBuffer - 1] = '\0';
    AppendPString(message, loaded, 0, int16_t(std::strlen(loaded)));
  }
  SubstituteParams(message, nullptr, param1, param2);
  MessageBoxA(owner, message.Text(), nullptr, MB_OK | MB_ICONWARNING);
}

void SubstituteParams(PString& text, const PString* param0, const PString* param1, const PString* param2) {
  const PString* params[3] = {param0, param1, param2};
  unsigned position = 0;  // the character last examined, 1-based; 0 before the first
  bool afterCaret = false;
  while (position < text.Length()) {
    ++position;
    unsigned char c = text.bytes[position];
    if (c == '^') {
      afterCaret = true;
    } else if (afterCaret && c >= '0' && c <= '2') {
      afterCaret = false;
      const PString* inserted = params[c - '0'];
      const unsigned caret = position - 1;
      PString replaced;
      ClearPString(replaced);
      AppendPString(replaced, text.bytes, 1, int16_t(caret - 1));
      if (inserted != nullptr) AppendPString(replaced, inserted->bytes, 1, int16_t(inserted->Length()));
      AppendPString(replaced, text.bytes, int16_t(position + 1), int16_t(text.Length() - position));
      text = replaced;
      // Go on at the digit's old place: what now stands at the caret's place
      // is not examined again, the rest of the inserted text is.
      position = caret;
    } else {
      afterCaret = false;
    }
  }
}

void FormatDecimal(PString& dest, double value, int16_t decimals) {
  ClearPString(dest);
  if (!std::isfinite(value)) return;
  const bool negative = value < 0;
  int wanted = std::min<int>(std::max<int>(decimals, 0), kMaxFormattedDecimals);

  // The digits of the value as written, so that 2.25 rounds like 2.25 and not
  // like the nearest double; one decimal past the wanted ones decides rounding.
  DecimalDigits digits;
  ToDecimalDigits(std::fabs(value), wanted + 1, digits);

  // Round half up at the wanted decimal.
  if (digits.fraction[wanted + 1] >= 5) {
    digits.fraction[wanted + 1] = static_cast<unsigned char>(digits.fraction[wanted + 1] - 5);
    AddUnitAt(digits, wanted);
  }
  // Rounded to a whole number, the one digit always written after the point
  // is 0: the decimals that rounding has already counted must not show (4.7
  // with no decimals is 5.0, not 5.2).
  if (wanted == 0) {
    std::memset(digits.fraction, 0, sizeof digits.fraction);
    digits.nonZeroBeyondKept = false;
  }
  // A last wanted decimal of 0 is dropped, once.
  if (wanted > 1 && digits.fraction[wanted] == 0) --wanted;

  if (negative) AppendPChar(dest, '-');
  for (int i = digits.integerCount - 1; i >= 0; --i) AppendPChar(dest, char('0' + digits.integer[i]));
  AppendPChar(dest, '.');
  // At least one decimal; stop early once the rest of the fraction is 0.
  int position = 0;
  do {
    ++position;
    AppendPChar(dest, char('0' + digits.fraction[position]));
  } while (position < wanted && !FractionEndsAt(digits, position));
}
