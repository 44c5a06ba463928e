#include "CheckedModule.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace glyphmill::cli {

std::string DefaultModulePath() {
#if !defined(_WIN32)
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Beside the program in a build folder; in an installed tree, in
    // lib/glyphmill/ beside its bin/.
    const fs::path beside = self.parent_path() / "Glyphmill.8be";
    const fs::path installed = self.parent_path() / "../lib/glyphmill/Glyphmill.8be";
    return (!fs::exists(beside, ec) && fs::exists(installed, ec) ? installed.lexically_normal() : beside).string();
  }
#else
  // Beside glyphmill.exe, wherever it is started from: the C runtime keeps
  // the program's full path (GetModuleFileName's).
  if (_pgmptr != nullptr && *_pgmptr != '\0') return (fs::path(_pgmptr).parent_path() / "Glyphmill.8be").string();
#endif
  return "Glyphmill.8be";
}

std::unique_ptr<ModuleHandle> LoadCheckedModule(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    error = "no module at " + path + (fs::is_directory(path, ec) ? " (it is a folder)" : "") +
            "; build it (cmake --build build --target glyphmill_module) or name one with --plugin";
    return nullptr;
  }
  std::string why;
  std::optional<gmhost::ExportModuleInfo> info = gmhost::CheckExportModuleFile(path, why);
  if (!info) {
    error = path + " is not an export module the host can use: " + why;
    return nullptr;
  }
  auto handle = std::make_unique<ModuleHandle>();
  handle->info = std::move(*info);
  handle->module = gmhost::LoadedModule::Load(path, why, handle->info.entryPoint);
  if (!handle->module) {
    error = path + " cannot be loaded: " + why;
    return nullptr;
  }
  return handle;
}

}  // namespace glyphmill::cli
