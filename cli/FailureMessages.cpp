/*
 * Turns an export that did not succeed into the outcome and the sentence the user reads, both
 * stored in the caller's ExportResult. DescribeFailure handles a run that ended with a nonzero
 * code: it settles stops, relay errors and a cancelled dialog first, then builds on
 * ResultMessage's wording for the code and appends what the disk, the image or the host can add.
 * DescribeStopBeforeExport covers a stop that comes before there is a run to describe. The file
 * system is looked at when the message is made, not when the failure happened.
 */
#include "FailureMessages.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "StopSignals.h"
#include "gmhost/OutputFailure.h"

namespace fs = std::filesystem;

namespace glyphmill::cli {
namespace {

// Why the module could not write the text of -o - in the private folder in
// `parent`: that folder named, and said to be full when its file system has
// next to no room left.
std::string PrivateFolderWriteFailure(const std::string& parent) {
  // The caller's private folder still exists at this point, so what was written there still counts
  // as used room.
  const bool full = gmhost::FileSystemFull(parent);
  const std::string where = "the text passes through a private folder in " + parent +
                            " on its way to standard output; TMPDIR names another folder for it";
  return full ? parent + " is full (" + where + ")" : "writing the text in " + parent + " failed (" + where + ")";
}

// Whether the folder of `target` is one this process cannot write in: not
// writable for it, or on a read-only file system.
bool FolderTakesNoFiles(const std::string& target) {
#if !defined(_WIN32)
  const std::string folder = gmhost::TargetFolder(target);
  std::error_code ec;
  // The order matters: errno is read only once access has failed, and a folder that does not exist
  // gives false.
  return fs::is_directory(folder, ec) && access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS);
#else
  (void)target;
  return false;
#endif
}

}  // namespace

// An empty `target` gives a generic name: writErr with "" reads "writing the text file failed (is
// the disk full?)".
std::string ResultMessage(int16_t code, const std::string& target) {
  const std::string file = target.empty() ? std::string("the text file") : target;
  switch (code) {
    case userCanceledErr: return "cancelled";
    case openErr: return file + " could not be replaced or created";
    case writErr: return "writing " + file + " failed (is the disk full?)";
    case exportBadMode: return "the module refused the document's mode (Bitmap)";
    case memFullErr: return "the module ran out of memory";
    case exportBadParameters: return "the module rejected the host's parameters";
    case gmhost::kIoErr: return "the image could not be read";
    default: return "the export failed with result code " + std::to_string(code);
  }
}

std::string SentNote(const StandardOutputRelay* relay) {
  // Empty without a relay or sent lines, so callers can append the result unconditionally; one
  // line gives "; the first 1 line is on standard output".
  if (!relay || relay->LinesSent() == 0) return {};
  const int64_t lines = relay->LinesSent();
  return "; the first " + std::to_string(lines) + (lines == 1 ? " line is" : " lines are") + " on standard output";
}

void DescribeFailure(const PlannedExport& plan, const HostRun& run, const std::string& target,
                     const DocumentImage& image, const StandardOutputRelay* relay, const std::string& privateParent,
                     ExportResult& result) {
  // A failed or stopped export leaves what was at the target as it was.
  std::error_code missing;
  const bool toStandardOutput = plan.kind == OutputKind::StandardOutput;
  // symlink_status does not follow links, so a symbolic link at the target is not reported as kept
  // text; with the error code, a missing file does not throw.
  const bool oldTextKept =
      !toStandardOutput && !target.empty() && fs::is_regular_file(fs::symlink_status(target, missing));
  const bool dialogCancelled = run.dialogShown && run.chosenPath.empty();
  const std::string sent = SentNote(relay);
  // Tested first, so a stopped run is Interrupted whatever code or relay error it ended with.
  if (StopRequested()) {
    result.outcome = Outcome::Interrupted;
    result.message = plan.input + (dialogCancelled ? ": stopped in the save dialog; nothing was written"
                                   : oldTextKept   ? ": stopped; the text already at " + target + " was kept"
                                   : !sent.empty() ? ": stopped" + sent
                                                   : ": stopped; nothing was written");
    return;
  }
  if (relay && relay->Failed()) {
    result.outcome = Outcome::Failed;
    result.message = plan.input + ": " + relay->Error() + sent;
    return;
  }
  // Both conditions are needed: the same code without a dismissed dialog falls through to Failed,
  // worded "cancelled".
  if (run.code == userCanceledErr && dialogCancelled) {
    result.outcome = Outcome::Cancelled;
    result.message = plan.input + ": cancelled in the save dialog; nothing was written";
    return;
  }
  result.outcome = Outcome::Failed;
  if (toStandardOutput && run.code == writErr && !privateParent.empty()) {
    result.message = plan.input + ": " + PrivateFolderWriteFailure(privateParent) + sent;
    return;
  }
  // For standard output the target lies in the private folder, so its path is withheld from the
  // message.
  result.message = plan.input + ": " + ResultMessage(run.code, toStandardOutput ? "" : target);
  if (run.code == openErr && !toStandardOutput) {
    const std::string reason = gmhost::OutputFailureReason(target);
    if (!reason.empty()) result.message += ": " + reason;
    if (FolderTakesNoFiles(target)) result.message += "; -o - shows the picture on standard output instead";
  }
  // Only one detail is added, the image's own error before the host's complaint.
  if (run.code == gmhost::kIoErr && !image.Error().empty())
    result.message += ": " + image.Error();
  else if (!run.hostComplaint.empty())
    result.message += " (" + run.hostComplaint + ")";
  // Left out for openErr, whose wording already says the file could not be replaced.
  if (oldTextKept && run.code != openErr) result.message += "; the text already at " + target + " was kept";
  result.message += sent;
}

void DescribeStopBeforeExport(const PlannedExport& plan, ExportResult& result) {
  std::error_code missing;
  // No dialog has run yet, so the planned target is the one to check.
  const bool oldTextKept = plan.kind != OutputKind::StandardOutput && !plan.target.empty() &&
                           fs::is_regular_file(fs::symlink_status(plan.target, missing));
  result.outcome = Outcome::Interrupted;
  result.message = plan.input + (oldTextKept ? ": stopped; the text already at " + plan.target + " was kept"
                                             : ": stopped; nothing was written");
}

}  // namespace glyphmill::cli
