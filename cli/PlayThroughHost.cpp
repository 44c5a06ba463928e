#include "PlayThroughHost.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "ModuleTemporaryFiles.h"
#include "StopSignals.h"
#include "TerminalDialog.h"
#include "gmhost/TargetLock.h"

namespace glyphmill::cli {

HostRun PlayThroughHost(const ModuleHandle& module, const PlannedExport& plan, int16_t mode,
                        const std::shared_ptr<DocumentImage>& image, const ExportSettings& settings,
                        StandardOutputRelay* relay, ProgressBar& bar) {
  HostRun run;
  gmhost::Host host(module.module->Entry());
  host.SetLogging(false);
  host.SetDocument(mode, image, plan.documentName);
  if (mode == plugInModeIndexedColor) {
    host.SetLuts(image->Luts().red.data(), image->Luts().green.data(), image->Luts().blue.data());
  }
  host.SetPlayback(&plan.playback, plan.playInfo);

  gmhost::UiScript& ui = gmhost::UiScript::Install();
  ui.Reset();
  std::optional<FileSet> recordFile;
  if (!settings.recordPath.empty()) recordFile.emplace(std::vector<std::string>{settings.recordPath});
  // Exports onto one target take turns (another glyphmill or a GIMP export
  // finishes first); the text of -o - goes through a folder of this run's own.
  std::optional<gmhost::TargetLock> turn;
  if (plan.kind != OutputKind::StandardOutput && !plan.target.empty()) turn.emplace(plan.target, StopRequested);
  ui.dialogHook = [&](OPENFILENAMEA* ofn) {
    bar.Clear();
    run.dialogShown = true;
    const PathRefusal refusal = [&](const std::string& path) -> std::string {
      if (settings.inputs && settings.inputs->Contains(path)) return "is an input image";
      if (recordFile && recordFile->Contains(path)) return "is where --record saves the action";
      return {};
    };
    const BOOL chosen = TerminalSaveDialog(ofn, &run.chosenPath, refusal, StopRequested);
    if (chosen) turn.emplace(run.chosenPath, StopRequested);
    return int(chosen);
  };
  ui.messageBoxHook = [&](const gmhost::MessageBoxCall& box) {
    bar.Clear();
    std::fprintf(stderr, "%s\n", gmhost::Windows1252ToUtf8(box.text).c_str());
    return IDOK;
  };
  // The module asks first after it made its temporary file: from then on a
  // second Ctrl-C knows what to remove.
  bool armed = false;
  host.abortHook = [&] {
    if (!armed) {
      // The text of -o - is in place only once it has gone on.
      ArmTemporaryFileRemoval(run.dialogShown ? run.chosenPath : plan.target,
                              turn && turn->Held() ? turn->Path() : std::string(),
                              plan.kind != OutputKind::StandardOutput);
      armed = true;
    }
    // Standard output that failed stops the export as a stop signal does.
    return StopRequested() || (relay && relay->Failed());
  };
  // The text of -o - goes on at each progress report once a good part of it
  // is waiting, and wholly before each band: the first lines are out before
  // the second band is read.
  host.progressHook = [&](int32_t done, int32_t total) {
    bar.Update(done, total);
    if (relay) {
      relay->Open();
      relay->Pump(kRelayChunk);
    }
    if (settings.watch) settings.watch(ExportEvent::Progress);
  };
  host.advanceHook = [&] {
    if (relay) relay->Pump();
    if (settings.watch) settings.watch(ExportEvent::BandRequest);
  };

  struct Disarm {
    gmhost::UiScript& ui;
    ~Disarm() {
      DisarmTemporaryFileRemoval();
      ui.Reset();
    }
  } disarm{ui};
  run.code = host.RunExport();
  if (settings.watch) settings.watch(ExportEvent::Ended);
  run.hostComplaint = host.LastError();
  if (run.code == 0 && host.HasRecordedDescriptor()) run.recording = host.RecordedDescriptor();
  return run;
}

}  // namespace glyphmill::cli
