// What the user is told of an export that did not end well: the module's
// result code in words, why the text file could not be written (the host
// library's reason, gmhost/OutputFailure.h), what of a failed -o - export is
// on standard output, and how the export ended.
#pragma once

#include <cstdint>
#include <string>

#include "DocumentImage.h"
#include "ExportJob.h"
#include "OutputPlan.h"
#include "PlayThroughHost.h"
#include "StandardOutputRelay.h"

namespace glyphmill::cli {

// The module's name for a result code.
std::string ResultMessage(int16_t code, const std::string& target);

// What of a failed -o - export is on standard output ("; the first 3 lines
// are on standard output"): the lines sent stay. Empty when none were sent.
std::string SentNote(const StandardOutputRelay* relay);

// What the user is told of an export that did not end with 0, and how it
// ended: `result`'s outcome and message. `target` is the text file the
// export wrote to, `privateParent` the folder that holds -o -'s private one.
void DescribeFailure(const PlannedExport& plan, const HostRun& run, const std::string& target,
                     const DocumentImage& image, const StandardOutputRelay* relay, const std::string& privateParent,
                     ExportResult& result);

// A stop that came before the export began (while the image from standard
// input or a pipe was awaited): Interrupted, and what is left at the target.
void DescribeStopBeforeExport(const PlannedExport& plan, ExportResult& result);

}  // namespace glyphmill::cli
