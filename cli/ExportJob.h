// One export as the host plays it: open the image, check that the module
// offers its command for the document's mode, hand over the document and the
// descriptor, run prepare, start, continue and finish through PluginMain,
// and say what came of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ImageSize.h"
#include "ModeConversion.h"
#include "OutputPlan.h"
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

// What the module asked of the host, for ExportSettings::watch.
enum class ExportEvent { Progress, BandRequest };

struct ExportSettings {
  std::optional<int16_t> mode;  // none: the file's own
  bool keepAlpha = false;
  Rgb background{255, 255, 255};  // what transparent pixels are flattened onto, unless keepAlpha
  bool invert = false;            // every colour sample v becomes 255 - v
  bool orient = true;             // serve an image stored turned (EXIF, TIFF orientation) upright
  SizeRequest size;               // Image Size: the document resampled before the export
  bool quiet = false;
  bool progress = false;                  // draw the progress bar
  std::string progressLabel;              // what the bar says it is on; empty: the image's name
  bool decodeAhead = true;                // decode the file on a thread of its own
  std::string recordPath;                 // save the descriptor finish returns
  std::shared_ptr<const FileSet> inputs;  // the run's images, which the save dialog refuses
  // Told of each progress report and band request once the host has dealt
  // with it (with -o -, once the text written so far has gone on): lets
  // tests see what happens in which order.
  std::function<void(ExportEvent)> watch;
};

enum class Outcome { Exported, Failed, Cancelled, Interrupted };

struct ExportResult {
  Outcome outcome = Outcome::Failed;
  int16_t code = 0;     // the host's result word
  std::string message;  // for the user, when not Exported
  std::string written;  // the text file, when Exported (empty for standard output)
  int32_t lines = 0;
  bool actionNotSaved = false;  // Exported, but --record's action file could not be saved (see message)
};

// Runs one export. With -o - the text goes to standard output as the module
// writes it; a failed or stopped export leaves there the lines already sent.
// When standard output's reader has gone (a closed pipe), the export is
// stopped, its private folder removed, and the program ends quietly, killed
// by SIGPIPE as a program that does not ignore it would be.
ExportResult RunExport(ModuleHandle& module, const PlannedExport& plan, const ExportSettings& settings);

// The module's name for a result code.
std::string ResultMessage(int16_t code, const std::string& target);

// Why the module could not replace or create `target` (result -23), as far
// as looking at it and its folder afterwards shows: a short phrase, or empty
// when none of the checked reasons holds.
std::string OutputFailureReason(const std::string& target);

// Ctrl-C, SIGTERM and SIGHUP ask the module to stop (abortProc answers TRUE);
// a second Ctrl-C ends the program at once. SIGTERM or SIGHUP that the
// program was started with ignored (nohup) stay ignored.
void InstallInterruptHandler();
// In a batch worker: SIGTERM from the parent asks the export to stop as the
// first Ctrl-C does, without counting as one.
void AcceptStopFromParent();
bool StopRequested();
// The exit status of a stopped run: 128 + the first stop signal this process
// received (130 for Ctrl-C), 130 when the stop came from elsewhere.
int StoppedExitStatus();

}  // namespace glyphmill::cli
