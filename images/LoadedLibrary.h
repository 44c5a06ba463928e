// A system library the command loads when a file first needs it (libwebp,
// libheif, libjxl, libswscale), so that the command starts without them and
// runs where they are not installed. Its functions keep the types of the library's own
// header: `decltype(&heif_context_alloc)`.
#pragma once

#include <cstdio>
#include <string>

namespace glyphmill::cli {

class LoadedLibrary {
 public:
  // Loads the library `fileName` (a soname, as "libheif.so.1"); Loaded() says
  // whether it was found, and Why() why not. It stays loaded until the
  // process ends, since the decoders it starts may keep threads and globals
  // of their own. `lazy` binds its functions when first called: for a
  // library of which a few calls are used, with many libraries behind it.
  explicit LoadedLibrary(const char* fileName, bool lazy = false);
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  const std::string& Why() const { return why_; }

  // Sets `function` to the library's `name`; false (and the name kept for
  // Missing()) when the library lacks it.
  template <typename Function>
  bool Find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(Symbol(name));
    return function != nullptr;
  }

  // The first function Find did not find, for a message; empty when none.
  const std::string& Missing() const { return missing_; }

 private:
  void* Symbol(const char* name);

  void* handle_ = nullptr;
  std::string why_;  // the loader's reason, when not loaded
  std::string missing_;
};

// What the decoders a loaded library runs print on standard error (libjxl's
// trail of failures, dav1d's complaints about a damaged frame), caught in a
// scratch file while the object lives, so that the user sees one message of
// glyphmill's own. The command opens its files one at a time, before any
// export's threads run, so nothing else of its own is caught.
class StandardErrorCapture {
 public:
  StandardErrorCapture();
  ~StandardErrorCapture();
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Ends the capture and returns its first line, without the source
  // position a library put before it ("lib/jxl/decode.cc:12: "); empty when
  // nothing was printed.
  std::string FirstLine();

 private:
  void Restore();

  FILE* file_ = nullptr;
  int saved_ = -1;  // standard error's own descriptor, while captured
};

}  // namespace glyphmill::cli
