/*
 * Binds a shared library's functions at run time, words the message when that fails, and diverts
 * standard error to a scratch file. A LibraryFunctions object opens its library before its
 * Function members look up their names, and Unavailable reads the failure state both steps leave.
 * The capture swaps the descriptor itself, so output that bypasses stderr's buffer is caught too.
 */
#include "LoadedLibrary.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace glyphmill::cli {

// RTLD_LOCAL keeps the library's symbols (and its codecs') out of the way of
// the command's own.
LoadedLibrary::LoadedLibrary(const char* fileName, bool lazy)
    : handle_(dlopen(fileName, (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL)) {
  if (!handle_) {
    const char* why = dlerror();
    why_ = why ? why : "not found";
  }
}

void* LoadedLibrary::Symbol(const char* name, bool required) {
  // On glibc a null handle is RTLD_DEFAULT, which would search the process's own symbols instead
  // of failing.
  void* symbol = handle_ ? dlsym(handle_, name) : nullptr;
  if (!symbol && required && missing_.empty()) missing_ = name;
  return symbol;
}

namespace {

// The loader could not map the library: memory ran out (its message names no
// cause; under an address-space limit that is the one).
bool OutOfMemory(const std::string& why) {
  rlimit limit{};
  const bool limited = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  return why.find("Cannot allocate memory") != std::string::npos ||
         (limited && why.find("failed to map segment") != std::string::npos);
}

}  // namespace

std::string LibraryFunctions::Unavailable(const std::string& what) const {
  // Tested first, or a NotInstalled library would be reported as absent when memory ran out.
  if (!library_.Loaded() && OutOfMemory(library_.Why()))
    return what + " needs " + name_.fileName + ", which could not be loaded: out of memory (" + library_.Why() + ")";
  if (name_.message == LibraryName::Message::NotInstalled)
    return what + " needs " + name_.package + ", which is not installed";
  if (!library_.Loaded())
    return what + " needs " + name_.fileName + " (Debian's " + name_.package +
           "), which cannot be loaded: " + library_.Why();
  return std::string(name_.fileName) + " lacks " + library_.Missing();
}

StandardErrorCapture::StandardErrorCapture() {
  // Text already buffered must reach the real standard error, not the scratch file.
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_ = file_ ? dup(STDERR_FILENO) : -1;
  if (saved_ >= 0 && dup2(fileno(file_), STDERR_FILENO) < 0) {
    close(saved_);
    saved_ = -1;
  }
}

StandardErrorCapture::~StandardErrorCapture() {
  Restore();
  if (file_) std::fclose(file_);
}

void StandardErrorCapture::Restore() {
  if (saved_ < 0) return;
  // Flushed while the descriptor still points at the scratch file, or buffered text would escape
  // the capture.
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
}

std::string StandardErrorCapture::FirstLine() {
  Restore();
  if (!file_) return "";
  char line[256] = {};
  std::rewind(file_);
  if (!std::fgets(line, sizeof line, file_)) return "";
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The longer prefix goes first: "a.cc:12: JXL_FAILURE: bad" gives "bad", where ": " alone would
  // leave "JXL_FAILURE: bad".
  for (const char* prefix : {": JXL_FAILURE: ", ": "}) {
    const size_t at = text.find(prefix);
    if (at != std::string::npos) return text.substr(at + std::strlen(prefix));
  }
  return text;
}

}  // namespace glyphmill::cli
