// The module's resources in the image form that the Win32 stand-in reads
// (non-Windows builds). Generated; see resources/CMakeLists.txt.
#pragma once

#include <cstddef>

extern const unsigned char kGlyphmillResourceImage[];
extern const size_t kGlyphmillResourceImageSize;
