// The host's property-list parser on arbitrary bytes, and the enable
// expression parser on arbitrary text. Malformed input must give nullopt with
// a message, never a crash or a read outside the bytes; what parses must
// answer every question a host asks of it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gmhost/ModuleResources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past the end shows.
  const std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  const auto list = gmhost::ParsePropertyList(bytes.data(), bytes.size(), error);
  if (!list) {
    if (error.empty()) {
      std::fprintf(stderr, "PropertyListFuzz: refused without a message\n");
      std::abort();
    }
  } else {
    for (const gmhost::PiplProperty& property : list->properties) {
      if (property.offset > size || property.data.size() > size) {
        std::fprintf(stderr, "PropertyListFuzz: a property lies outside the input\n");
        std::abort();
      }
      (void)list->Find(property.key);
    }
    for (int16_t mode = -1; mode <= 16; ++mode) {
      (void)list->ModeBitSet(mode);
      (void)gmhost::OffersImageMode(*list, mode);
    }
    std::string why;
    (void)list->EntryPoint(gmhost::ProcessArchitecture::x86, why);
    (void)list->EntryPoint(gmhost::ProcessArchitecture::x64, why);
  }

  const std::string expression(reinterpret_cast<const char*>(data), size);
  std::string expressionError;
  if (const auto modes = gmhost::ParseEnableExpression(expression, expressionError)) {
    for (int16_t mode : *modes) {
      if (gmhost::ImageModeName(mode) == nullptr) {
        std::fprintf(stderr, "PropertyListFuzz: an enable expression named an unknown mode\n");
        std::abort();
      }
    }
  }
  return 0;
}
