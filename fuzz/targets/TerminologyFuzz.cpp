// The host's terminology parser on arbitrary bytes: nullopt with a message
// for anything malformed, and never a read outside the bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gmhost/ModuleResources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy holds just the input's bytes, so a read past the end leaves its allocation instead of
  // landing in the fuzzer's own buffer.
  const std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  const auto terminology = gmhost::ParseTerminology(bytes.data(), bytes.size(), error);
  if (!terminology) {
    if (error.empty()) {
      std::fprintf(stderr, "TerminologyFuzz: refused without a message\n");
      std::abort();
    }
    return 0;
  }
  // Equality passes: a list may fill the whole input, but not claim a byte more.
  if (terminology->size > size) {
    std::fprintf(stderr, "TerminologyFuzz: claims more bytes than it was given\n");
    std::abort();
  }
  for (const gmhost::TerminologySuite& suite : terminology->suites)
    for (const gmhost::TerminologyClass& cls : suite.classes) {
      // Only a null result fails, so two classes sharing one code still pass, whichever of them
      // the lookup returns.
      if (terminology->FindClass(cls.code) == nullptr) {
        std::fprintf(stderr, "TerminologyFuzz: a parsed class is not found by its code\n");
        std::abort();
      }
      // The text is discarded; the call only has to survive every parsed code.
      for (const gmhost::TerminologyProperty& property : cls.properties) (void)gmhost::CodeText(property.code);
    }
  return 0;
}
