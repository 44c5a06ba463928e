// Length-prefixed strings, marker substitution and decimal texts.
//
// The input is a program: a few PStrings with arbitrary starting bytes (a
// length byte of 255 included), then operations on them. After every
// operation the destination must be a valid PString (length at most 254, a
// NUL after the last character) holding what a plain string model of the
// same operation holds. FormatDecimal gets finite values within the 32-bit
// range, as its callers promise, and its text must read back as the value
// rounded to the decimals asked for.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "text/Alerts.h"
#include "text/PString.h"

namespace {

using glyphmill::fuzz::FuzzInput;

constexpr int kStrings = 4;
constexpr size_t kMaxText = 254;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "PStringFuzz: %s\n", what);
  std::abort();
}

std::string TextOf(const PString& s) { return std::string(s.Text(), s.Length()); }

void CheckValid(const PString& s) {
  if (s.Length() > kMaxText) Fail("length above 254");
  if (s.bytes[s.Length() + 1] != '\0') Fail("no NUL after the last character");
}

// The text a PString of arbitrary bytes starts from, as the operations read it.
std::string ModelStart(const PString& s) { return std::string(s.Text(), s.bytes[0]); }

// Appending keeps the first 254 characters of old text plus new bytes. A
// destination that arrives with 255 characters loses its last one first.
std::string ModelAppend(std::string text, const std::string& added) {
  text += added;
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

// The one-pass marker scan, on plain strings.
std::string ModelSubstitute(std::string text, const std::string* params[3]) {
  size_t position = 0;
  bool afterCaret = false;
  while (position < text.size()) {
    ++position;
    const char c = text[position - 1];
    if (c == '^') {
      afterCaret = true;
    } else if (afterCaret && c >= '0' && c <= '2') {
      afterCaret = false;
      const std::string inserted = params[c - '0'] ? *params[c - '0'] : std::string();
      const size_t caret = position - 1;
      std::string replaced = text.substr(0, caret - 1) + inserted + text.substr(position);
      if (replaced.size() > kMaxText) replaced.resize(kMaxText);
      text = replaced;
      position = caret;
    } else {
      afterCaret = false;
    }
  }
  return text;
}

void CheckDecimalText(const PString& s, double value, int decimals) {
  const std::string text = TextOf(s);
  size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  const size_t integerStart = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == integerStart) Fail("FormatDecimal: no integer digits");
  if (at >= text.size() || text[at] != '.') Fail("FormatDecimal: no decimal point");
  ++at;
  const size_t fractionStart = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at != text.size()) Fail("FormatDecimal: stray characters");
  const size_t fractionDigits = at - fractionStart;
  if (fractionDigits < 1) Fail("FormatDecimal: no digit after the point");
  if (fractionDigits > size_t(decimals < 1 ? 1 : decimals)) Fail("FormatDecimal: more decimals than asked for");
  if ((text[0] == '-') != (value < 0)) Fail("FormatDecimal: wrong sign");

  // Half a unit of the last decimal asked for, plus what a double cannot hold.
  const int effective = decimals < 1 ? 0 : decimals;
  const double halfUnit = effective > 300 ? 0.0 : 0.5 * std::pow(10.0, -effective);
  const double tolerance = halfUnit + std::fabs(value) * 1e-15 + 1e-300;
  const double readBack = std::strtod(text.c_str(), nullptr);
  if (std::fabs(readBack - value) > tolerance * (1 + 1e-12)) Fail("FormatDecimal: text is not the rounded value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  PString strings[kStrings];
  std::string models[kStrings];
  for (int i = 0; i < kStrings; ++i) {
    // Arbitrary starting bytes, the length byte among them.
    for (unsigned char& b : strings[i].bytes) b = 0xCC;
    const std::string start = in.Bytes(256);
    std::memcpy(strings[i].bytes, start.data(), start.size());
    models[i].clear();
  }
  bool known[kStrings] = {};  // the model is valid once an operation made the string

  for (int step = 0; step < 64 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    const int d = (op >> 3) % kStrings;
    PString& dest = strings[d];
    const std::string before = known[d] ? models[d] : ModelStart(dest);
    switch (op & 7) {
      case 0:
        ClearPString(dest);
        models[d].clear();
        break;
      case 1: {  // raw bytes, any start within the source, count within what it holds
        const std::string source = in.Bytes(600);
        const int16_t start = source.empty() ? 0 : int16_t(in.InRange(0, int64_t(source.size()) - 1));
        const int64_t available = int64_t(source.size()) - start;
        const int16_t count = int16_t(in.InRange(-3, available));
        AppendPString(dest, source.data(), start, count);
        models[d] = ModelAppend(before, count > 0 ? source.substr(size_t(start), size_t(count)) : std::string());
        break;
      }
      case 2: {  // another PString's text: start 1, count its length
        const int s = in.Byte() % kStrings;
        if (s == d || !known[s]) continue;  // only a valid, distinct PString is a source
        const std::string appended = TextOf(strings[s]);
        AppendPString(dest, strings[s].bytes, 1, int16_t(strings[s].Length()));
        models[d] = ModelAppend(before, appended);
        break;
      }
      case 3: {
        const char c = char(in.Byte());
        AppendPChar(dest, c);
        models[d] = before.size() < 255 ? ModelAppend(before, std::string(1, c)) : ModelAppend(before, "");
        break;
      }
      case 4:
      case 5: {  // markers, with other strings (or none) as parameters
        const PString* params[3];
        std::string paramTexts[3];
        const std::string* paramModels[3];
        for (int k = 0; k < 3; ++k) {
          const uint8_t pick = in.Byte() % (kStrings + 1);
          if (pick == kStrings || pick == d || !known[pick]) {
            params[k] = nullptr;
            paramModels[k] = nullptr;
          } else {
            params[k] = &strings[pick];
            paramTexts[k] = TextOf(strings[pick]);
            paramModels[k] = &paramTexts[k];
          }
        }
        if (!known[d]) {
          // Start from a valid text: the operation's input is always a PString.
          ClearPString(dest);
          AppendPString(dest, before.data(), 0, int16_t(before.size()));
          models[d] = ModelAppend("", before);
        }
        SubstituteParams(dest, params[0], params[1], params[2]);
        models[d] = ModelSubstitute(known[d] ? before : models[d], paramModels);
        break;
      }
      default: {  // a finite value within 32-bit range, 0 or more decimals
        const int64_t whole = in.InRange(INT32_MIN, INT32_MAX);
        const double fraction = double(in.Integer<uint32_t>()) / 4294967296.0;
        double value = double(whole) + (whole < 0 ? -fraction : fraction);
        if (value > double(INT32_MAX)) value = double(INT32_MAX);
        if (value < double(INT32_MIN)) value = double(INT32_MIN);
        const int16_t decimals = int16_t(in.InRange(0, (in.Byte() & 1) ? 400 : 12));
        FormatDecimal(dest, value, decimals);
        CheckValid(dest);
        CheckDecimalText(dest, value, decimals);
        models[d] = TextOf(dest);
        break;
      }
    }
    known[d] = true;
    CheckValid(dest);
    if (TextOf(dest) != models[d]) Fail("text differs from the model");
  }
  return 0;
}
