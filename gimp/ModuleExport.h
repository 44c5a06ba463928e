// The host's part of an export from GIMP, without libgimp: where the module
// is, which file names it can write, the play of prepare, start, continue
// and finish through PluginMain, and what a result code tells the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LayerDocument.h"
#include "gmhost/Host.h"
#include "gmhost/TemporaryFiles.h"

namespace glyphmill::gimp {

// The module's file name.
inline constexpr char kModuleFileName[] = "Glyphmill.8be";
// The environment variable that names the module to load instead (tests).
inline constexpr char kModuleOverrideVariable[] = "GLYPHMILL_GIMP_MODULE";
// The environment variable that asks the plug-in to report its peak memory.
inline constexpr char kMemoryReportVariable[] = "GLYPHMILL_GIMP_MEMORY_REPORT";

// The module for a plug-in at `pluginPath`: `overridePath` when it is set and
// not empty; else, installed, lib/glyphmill/ of the prefix whose
// lib/gimp/2.0/plug-ins/ holds the plug-in; else, in the build tree, the
// folder above the plug-in's. When neither is there, the installed place.
std::string FindModule(const std::string& pluginPath, const char* overridePath);

// Why the module cannot write `path` as it is named, or empty. It writes
// only names that end in ".txt": any other name would give another file.
// Paths are at most kLongestPath bytes (the module keeps 254, and its
// temporary file needs the room of the one after it).
inline constexpr size_t kLongestPath = 253;
std::string RefusedTarget(const std::string& path);

struct ExportRequest {
  std::string modulePath;
  std::string target;        // the text file: handed to the module as the recorded path
  std::string documentName;  // the image's name, as the host shows it
  int16_t mode = 0;
  std::shared_ptr<gmhost::ImageSource> image;
  ColorTables colorTables;  // for an Indexed Color document
  std::function<void(int32_t done, int32_t total)> progress;
  std::function<void(const std::string& text)> alert;  // a message box of the module, in UTF-8
  // The module's question whether to stop, asked between rows; unset: never
  // (GIMP 2.10 ends a cancelled plug-in rather than telling it; a front end
  // whose host says so answers here).
  std::function<bool()> stopRequested;
};

struct ExportOutcome {
  bool exported = false;
  int16_t code = 0;     // the host's result word
  std::string message;  // for the user, when not exported
};

// Loads the module (checked by its property list: kind, entry point, the
// document's mode), and plays the export without the module's dialog: the
// target is the recorded path, so the module writes exactly that file, and
// replaces an old one only with a complete text.
ExportOutcome ExportThroughModule(const ExportRequest& request);

// What the user is told when the export of `target` ended with `code`; for
// a file that could not be replaced or created, with the host library's
// reason (gmhost/OutputFailure.h).
// `readError` is the document's reason when its pixels could not be read,
// `hostComplaint` the host library's.
std::string FailureMessage(int16_t code, const std::string& target, const std::string& readError,
                           const std::string& hostComplaint);

// The names the module may give its temporary file for a target.
using gmhost::ModuleTemporaryPaths;

// Removes what exports of `target` left when their process was killed
// before the module could clean up (GIMP ends a cancelled plug-in at once):
// regular files of this user named "<name>.glyphmill-<pid>.tmp" (or with
// "-2" ... before ".tmp") beside it, whose process is gone. Returns how many.
int RemoveAbandonedTemporaryFiles(const std::string& target);

// "VmHWM: 12345 kB": this process's peak resident memory, or empty.
std::string PeakMemory();

}  // namespace glyphmill::gimp
