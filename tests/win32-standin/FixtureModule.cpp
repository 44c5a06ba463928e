// A tiny loadable module for the LoadLibraryA tests: one exported function,
// and a resource section as the build defines it.
#include "FixtureImage.h"

#if defined(FIXTURE_IMAGE_GOOD)
alignas(4) const unsigned char kFixtureImage[]
    __attribute__((section(".glyphmill_rsrc"), used)) = {FIXTURE_IMAGE_BYTES};
#elif defined(FIXTURE_IMAGE_MALFORMED)
alignas(4) const unsigned char kFixtureImage[]
    __attribute__((section(".glyphmill_rsrc"), used)) = {FIXTURE_MALFORMED_BYTES};
#endif

extern "C" __attribute__((visibility("default"))) int FixtureAnswer() { return 42; }
