// Length-prefixed strings of at most 254 characters, always NUL-terminated.
#pragma once

#include <cstdint>

// Byte 0 is the length (0 to 254), bytes 1..length the characters (any byte
// value, NUL included), and a NUL follows the last character, so Text() is
// also a C string that ends at the first NUL.
struct PString {
  unsigned char bytes[256];

  unsigned Length() const { return bytes[0]; }
  const char* Text() const { return reinterpret_cast<const char*>(bytes + 1); }
  char* Text() { return reinterpret_cast<char*>(bytes + 1); }
};

enum : unsigned { kPStringMaxLength = 254 };

// Makes `dest` empty.
void ClearPString(PString& dest);
// Appends `count` bytes of `source` starting at `start`. A count of 0 or less
// appends nothing; what does not fit in 254 characters is dropped. The caller
// guarantees that `source` holds the bytes it names.
void AppendPString(PString& dest, const void* source, int16_t start, int16_t count);
// Appends one character; a full string stays unchanged.
void AppendPChar(PString& dest, char c);
