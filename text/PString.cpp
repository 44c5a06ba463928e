// Length-prefixed strings: every operation leaves at most 254 characters and
// a NUL after the last one, whatever length byte the destination arrives with.
#include "text/PString.h"

#include <cstring>

namespace {

// A full destination drops the last byte, keeping byte 255 for the NUL.
void EndText(PString& dest) {
  if (dest.bytes[0] > kPStringMaxLength) dest.bytes[0] = kPStringMaxLength;
  dest.bytes[dest.bytes[0] + 1u] = '\0';
}

}  // namespace

void ClearPString(PString& dest) {
  dest.bytes[0] = 0;
  dest.bytes[1] = '\0';
}

void AppendPString(PString& dest, const void* source, int16_t start, int16_t count) {
  unsigned length = dest.bytes[0];
  unsigned taken = count > 0 ? unsigned(count) : 0u;
  // How much is taken depends only on the count and the length, never on start.
  if (length + taken > 255u) taken = 255u - length;
  if (taken > 0) std::memmove(dest.bytes + length + 1, static_cast<const unsigned char*>(source) + start, taken);
  dest.bytes[0] = static_cast<unsigned char>(length + taken);
  EndText(dest);
}

void AppendPChar(PString& dest, char c) {
  unsigned length = dest.bytes[0];
  if (length < 255u) {
    dest.bytes[length + 1] = static_cast<unsigned char>(c);
    dest.bytes[0] = static_cast<unsigned char>(length + 1);
  }
  EndText(dest);
}
