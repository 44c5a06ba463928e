#include "LoadedLibrary.h"

#include <dlfcn.h>

namespace glyphmill::cli {

// RTLD_LOCAL keeps the library's symbols (and its codecs') out of the way of
// the command's own.
LoadedLibrary::LoadedLibrary(const char* fileName) : handle_(dlopen(fileName, RTLD_NOW | RTLD_LOCAL)) {}

void* LoadedLibrary::Symbol(const char* name) {
  void* symbol = handle_ ? dlsym(handle_, name) : nullptr;
  if (!symbol && missing_.empty()) missing_ = name;
  return symbol;
}

}  // namespace glyphmill::cli
