// Loading a module file and finding its entry.
#include <filesystem>
#include <system_error>

#include "gmhost/Host.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace gmhost {

// Gives either a module with `error` left empty, or null with `error` filled in. The returned
// object owns the library handle, so it must outlive each use of the entry it holds.
std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string& error,
                                                 const std::string& entryName) {
  error.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "cannot load module \"" + path + "\": no such file";
    return nullptr;
  }
#if defined(_WIN32)
  const std::string loadPath = path;
#else
  // A name without a folder would make the loader search the library path.
  const std::string loadPath = std::filesystem::absolute(path, ec).string();
  // Drops a message left pending by an earlier loader call, which would otherwise be read below as
  // the reason for this failure.
  dlerror();
#endif
  HMODULE handle = LoadLibraryA(loadPath.c_str());
  if (handle == nullptr) {
    std::string reason;
#if !defined(_WIN32)
    if (const char* text = dlerror()) reason = text;
#endif
    if (reason.empty()) reason = "system error " + std::to_string(GetLastError());
    error = "cannot load module \"" + path + "\": " + reason;
    return nullptr;
  }
  void* entry = GetProcAddress(handle, entryName.c_str());
  if (entry == nullptr) {
    // No LoadedModule owns the handle yet, so this path has to release it itself.
    FreeLibrary(handle);
    error = "module \"" + path + "\" has no entry point \"" + entryName + "\"";
    return nullptr;
  }
  std::unique_ptr<LoadedModule> module(new LoadedModule);
  module->handle_ = handle;
  module->entry_ = reinterpret_cast<PluginMainProc>(entry);
  module->path_ = path;
  return module;
}

LoadedModule::~LoadedModule() {
  // Unloading leaves `entry_` pointing at code that may be gone.
  if (handle_ != nullptr) FreeLibrary(handle_);
}

}  // namespace gmhost
