// The module the command loads: where it is by default, and its loading
// after its resources were checked.
#pragma once

#include <memory>
#include <string>

#include "gmhost/Host.h"
#include "gmhost/ModuleResources.h"

namespace glyphmill::cli {

// The module, loaded and checked by its property list.
struct ModuleHandle {
  std::unique_ptr<gmhost::LoadedModule> module;
  gmhost::ExportModuleInfo info;
};

// Loads the module at `path` after checking its resources (kind, entry
// point, modes, enable expression). Null with a message on failure.
std::unique_ptr<ModuleHandle> LoadCheckedModule(const std::string& path, std::string& error);

// The module's file beside the running program.
std::string DefaultModulePath();

}  // namespace glyphmill::cli
