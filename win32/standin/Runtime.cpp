// The C runtime's _splitpath and _ltoa.
#include <climits>
#include <cstring>

#include "win32/standin/StandInInternal.h"

namespace {

// Copies `length` bytes of `from` into `to` (of `capacity` bytes), cut to
// fit with its NUL. A null `to` skips the part.
void CopyPart(char* to, size_t capacity, const char* from, size_t length) {
  if (to == nullptr) return;
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

extern "C" void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
  if (path == nullptr) path = "";
  const size_t length = std::strlen(path);
  size_t start = 0;
  if (length >= 2 && path[1] == ':') start = 2;
  CopyPart(drive, _MAX_DRIVE, path, start);

  size_t fileStart = start;
  for (size_t i = start; i < length; ++i)
    if (path[i] == '/' || path[i] == '\\') fileStart = i + 1;
  CopyPart(dir, _MAX_DIR, path + start, fileStart - start);

  size_t dot = length;
  for (size_t i = fileStart; i < length; ++i)
    if (path[i] == '.') dot = i;
  CopyPart(fname, _MAX_FNAME, path + fileStart, dot - fileStart);
  CopyPart(ext, _MAX_EXT, path + dot, length - dot);
}

extern "C" char* _ltoa(long value, char* buffer, int radix) {
  if (buffer == nullptr) return nullptr;
  if (radix < 2 || radix > 36) {
    buffer[0] = '\0';
    return buffer;
  }
  // Only decimal numbers are signed. Others show the bits of the number, as
  // 32 bits where it fits there (as Windows' 32-bit long shows them).
  const bool negative = radix == 10 && value < 0;
  unsigned long magnitude = 0;
  if (negative)
    magnitude = 0UL - static_cast<unsigned long>(value);
  else if (value < 0 && value >= INT32_MIN)
    magnitude = static_cast<uint32_t>(value);
  else
    magnitude = static_cast<unsigned long>(value);

  char digits[sizeof(unsigned long) * CHAR_BIT];
  size_t count = 0;
  do {
    const unsigned digit = unsigned(magnitude % unsigned(radix));
    digits[count++] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= unsigned(radix);
  } while (magnitude != 0);
  char* out = buffer;
  if (negative) *out++ = '-';
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return buffer;
}
