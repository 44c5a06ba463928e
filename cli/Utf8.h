// Checks that text is well-formed UTF-8, for what action files carry.
#pragma once

#include <cstddef>
#include <string>

namespace glyphmill::cli {

// TRUE when `text` is UTF-8 and none of its single-byte characters (below
// 0x80) is one that `refused` turns down.
template <typename Refused>
bool IsUtf8Text(const std::string& text, Refused refused) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c < 0x80) {
      if (refused(c)) return false;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k)
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace glyphmill::cli
