// One play of the export through the host: prepare, start, continue and
// finish through PluginMain, with the terminal's save dialog and message
// boxes, the progress bar, the stop signals as the abort question, and the
// text of -o - sent on as it comes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CheckedModule.h"
#include "DocumentImage.h"
#include "ExportJob.h"
#include "OutputPlan.h"
#include "Progress.h"
#include "StandardOutputRelay.h"
#include "gmhost/Host.h"

namespace glyphmill::cli {

// What one play of the export through the host gave.
struct HostRun {
  int16_t code = 0;
  std::string hostComplaint;
  bool dialogShown = false;
  std::string chosenPath;                       // typed in the save dialog; empty when it was cancelled or not shown
  std::optional<gmhost::Descriptor> recording;  // the descriptor finish handed back, after a success
};

// Plays prepare, start and finish through a host holding the document in
// `mode`. `relay`, when not null, takes the text of -o - at each progress
// report and band request. Throws when the host cannot hold the document.
HostRun PlayThroughHost(const ModuleHandle& module, const PlannedExport& plan, int16_t mode,
                        const std::shared_ptr<DocumentImage>& image, const ExportSettings& settings,
                        StandardOutputRelay* relay, ProgressBar& bar);

}  // namespace glyphmill::cli
