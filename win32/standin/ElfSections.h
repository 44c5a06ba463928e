// Reading one section of an ELF file; part of the Win32 stand-in.
#pragma once

#include <vector>

#include "win32/Win32StandIn.h"

namespace win32_standin {

// The bytes of section `name` of the ELF file at `path`; false when the file
// cannot be read, is no well-formed ELF file or has no such section.
bool ReadElfSectionFromFile(const char* path, const char* name, std::vector<unsigned char>& contents);

}  // namespace win32_standin
