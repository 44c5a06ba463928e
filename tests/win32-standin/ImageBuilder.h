// Builds resource images for the tests, well-formed or deliberately not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/Win32StandIn.h"

// Turns a list of resources into one byte image: a header, a table with one entry per resource,
// then the data back to back in the same order. Nothing is checked for duplicates or sense, and
// PutLe32 can overwrite a field afterwards, which is how tests damage an image.
struct TestResource {
  bool isName;
  uint32_t type;
  uint32_t id;
  std::string bytes;
};

// Writes the lowest byte first, so 1000 (0x3E8) becomes E8 03 00 00. The vector must already reach
// at + 4, since it is not grown.
inline void PutLe32(std::vector<unsigned char>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::vector<unsigned char> BuildImage(const std::vector<TestResource>& resources) {
  const size_t tableEnd = sizeof(ResourceImageHeader) + resources.size() * sizeof(ResourceImageEntry);
  std::vector<unsigned char> image(tableEnd);
  image[0] = 'G', image[1] = 'M', image[2] = 'R', image[3] = 'S';
  PutLe32(image, 4, 1);
  PutLe32(image, 8, uint32_t(resources.size()));
  for (size_t i = 0; i < resources.size(); ++i) {
    const size_t entry = sizeof(ResourceImageHeader) + i * sizeof(ResourceImageEntry);
    PutLe32(image, entry + 0, resources[i].isName ? uint32_t(kResourceTypeIsName) : 0u);
    PutLe32(image, entry + 4, resources[i].type);
    PutLe32(image, entry + 8, resources[i].id);
    PutLe32(image, entry + 12, LANG_ENGLISH_US);
    // The current size is where this resource's data will start, so it must be stored before the
    // insert. With one resource that is 12 + 24 = 36.
    PutLe32(image, entry + 16, uint32_t(image.size()));
    PutLe32(image, entry + 20, uint32_t(resources[i].bytes.size()));
    image.insert(image.end(), resources[i].bytes.begin(), resources[i].bytes.end());
  }
  return image;
}

constexpr uint32_t kPiplCode = 0x5049504Cu;  // 'PIPL'
constexpr uint32_t kAeteCode = 0x41455445u;  // 'AETE'
