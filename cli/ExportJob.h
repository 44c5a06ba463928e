// One export as the host plays it: open the image, check that the module
// offers its command for the document's mode, hand over the document and the
// descriptor, run prepare, start, continue and finish through PluginMain
// (PlayThroughHost.h), and say what came of it (FailureMessages.h). The
// module is loaded by CheckedModule.h, the stop signals are StopSignals.h's,
// -o - goes through StandardOutputRelay.h, an image from standard input or a
// pipe is read from StreamedInputCopy.h's copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CheckedModule.h"
#include "ImageSize.h"
#include "ModeConversion.h"
#include "OutputPlan.h"
#include "StopSignals.h"
#include "TextColours.h"
#include "gmhost/Host.h"

namespace glyphmill::cli {

// What the module asked of the host, for ExportSettings::watch; Ended: its
// last call (finish) returned, and the host is yet to look at the result.
enum class ExportEvent { Progress, BandRequest, Ended };

struct ExportSettings {
  std::optional<int16_t> mode;  // none: the file's own
  bool keepAlpha = false;
  Rgb background{255, 255, 255};  // what transparent pixels are flattened onto, unless keepAlpha
  bool invert = false;            // every colour sample v becomes 255 - v
  // --color: standard output's text of a Grayscale document in its pixels' colours.
  std::optional<ColourDepth> colour;
  bool orient = true;  // serve an image stored turned (EXIF, TIFF orientation) upright
  SizeRequest size;    // Image Size: the document resampled before the export
  bool quiet = false;
  bool progress = false;                  // draw the progress bar
  std::string progressLabel;              // what the bar says it is on; empty: the image's name
  bool decodeAhead = true;                // decode the file on a thread of its own
  std::string recordPath;                 // save the descriptor finish returns
  std::shared_ptr<const FileSet> inputs;  // the run's images, which the save dialog refuses
  // Told of each progress report and band request once the host has dealt
  // with it (with -o -, once the text written so far has gone on), and of
  // the export's end: lets tests see what happens in which order.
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

}  // namespace glyphmill::cli
