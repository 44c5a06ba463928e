// A system library the command loads when a file first needs it (libtiff,
// libwebp, libheif, libjxl, libswscale), so that the command starts without them and
// runs where they are not installed. Its functions keep the types of the
// library's own header: `decltype(&heif_context_alloc)`.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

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

  // Sets `function` to the library's `name`; false when the library lacks
  // it, and then, when it is `required`, the name kept for Missing().
  template <typename Function>
  bool Find(Function& function, const char* name, bool required = true) {
    function = reinterpret_cast<Function>(Symbol(name, required));
    return function != nullptr;
  }

  // The first required function Find did not find, for a message; empty
  // when none.
  const std::string& Missing() const { return missing_; }

 private:
  void* Symbol(const char* name, bool required);

  void* handle_ = nullptr;
  std::string why_;  // the loader's reason, when not loaded
  std::string missing_;
};

// A library loaded on first use, as the messages name it.
struct LibraryName {
  // What a user reads when the library or one of its functions is missing:
  //   NotInstalled  "WebP needs libwebp7, which is not installed"
  //   CannotLoad    "resizing needs libswscale.so.6 (Debian's libswscale6),
  //                 which cannot be loaded: <the loader's reason>", or
  //                 "libswscale.so.6 lacks sws_scale"
  enum class Message { NotInstalled, CannotLoad };

  const char* fileName;  // its soname
  const char* package;   // the Debian package that installs it
  Message message = Message::NotInstalled;
  bool lazy = false;  // LoadedLibrary's
};

// The functions of a library loaded on first use, each declared once, with
// the type its header gives it and its name, and bound when the object is
// made (the library first, as the base):
//
//   struct WebpFunctions : LibraryFunctions {
//     WebpFunctions() : LibraryFunctions({"libwebp.so.7", "libwebp7"}) {}
//     Function<decltype(&WebPIAppend)> append{this, "WebPIAppend"};
//   };
//
// LoadOnce<WebpFunctions>(what, error) then gives them, bound once for the
// process, or null with the library's message.
class LibraryFunctions {
 public:
  enum Need { Required, Optional };

  // One function of the library, called as the function itself (its
  // arguments converted as in a direct call); null (false) when the library
  // lacks it.
  template <typename Pointer>
  class Function;
  template <typename Result, typename... Parameters>
  class Function<Result (*)(Parameters...)> {
   public:
    Function(LibraryFunctions* functions, const char* name, Need need = Required) {
      functions->library_.Find(pointer_, name, need == Required);
    }
    explicit operator bool() const { return pointer_ != nullptr; }
    Result operator()(Parameters... arguments) const { return pointer_(std::forward<Parameters>(arguments)...); }

   private:
    Result (*pointer_)(Parameters...) = nullptr;
  };
  // One taking further arguments (libtiff's TIFFGetField), passed on as in
  // a direct call of the C function.
  template <typename Result, typename... Parameters>
  class Function<Result (*)(Parameters..., ...)> {
   public:
    Function(LibraryFunctions* functions, const char* name, Need need = Required) {
      functions->library_.Find(pointer_, name, need == Required);
    }
    explicit operator bool() const { return pointer_ != nullptr; }
    template <typename... Further>
    Result operator()(Parameters... arguments, Further... further) const {
      return pointer_(arguments..., further...);
    }

   private:
    Result (*pointer_)(Parameters..., ...) = nullptr;
  };

  LibraryFunctions(const LibraryFunctions&) = delete;
  LibraryFunctions& operator=(const LibraryFunctions&) = delete;

  // The library is loaded and has every required function.
  bool Complete() const { return library_.Loaded() && library_.Missing().empty(); }
  // Why they cannot be used, in the library's message, for `what` that
  // needs them ("WebP", "resizing").
  std::string Unavailable(const std::string& what) const;

 protected:
  explicit LibraryFunctions(const LibraryName& name) : name_(name), library_(name.fileName, name.lazy) {}
  ~LibraryFunctions() = default;

 private:
  LibraryName name_;
  LoadedLibrary library_;
};

// `Functions` (a LibraryFunctions), bound by the first call, for the life of
// the process; null when the library or a required function is missing,
// with the library's message for `what` in `error`.
template <typename Functions>
const Functions* LoadOnce(const std::string& what, std::string& error) {
  static const Functions functions;
  if (functions.Complete()) return &functions;
  error = functions.Unavailable(what);
  return nullptr;
}

// The same, once they are known to be bound (to release what they made).
template <typename Functions>
const Functions& LoadedOnce() {
  std::string unused;
  return *LoadOnce<Functions>("", unused);
}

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
