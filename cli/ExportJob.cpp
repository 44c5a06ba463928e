#include "ExportJob.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "ActionFile.h"
#include "DocumentImage.h"
#include "FailureMessages.h"
#include "ModeConversion.h"
#include "ModuleTemporaryFiles.h"
#include "PlayThroughHost.h"
#include "PrefetchedImage.h"
#include "Progress.h"
#include "StandardOutputRelay.h"
#include "StreamedInputCopy.h"
#include "TextColours.h"

namespace fs = std::filesystem;

namespace glyphmill::cli {
namespace {

std::string SupportedModes(const gmhost::PropertyList& list) {
  std::string names;
  std::vector<int16_t> modes;
  for (int16_t mode = 0; mode <= 15; ++mode) {
    if (gmhost::OffersImageMode(list, mode)) modes.push_back(mode);
  }
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i > 0) names += i + 1 == modes.size() ? " and " : ", ";
    names += ModeDisplayName(modes[i]);
  }
  return names.empty() ? std::string("no mode at all") : names;
}

// Below this many samples, decoding or resizing on a thread of its own costs
// more in hand-overs than it saves.
constexpr uint64_t kSamplesWorthAThread = uint64_t(1) << 22;

// The image of `reader` at the size settings.size asks for (StoredSizeFor).
// `threaded` tells whether the file is decoded on a thread of its own.
std::unique_ptr<ImageReader> ResizeForDocument(std::unique_ptr<ImageReader> reader, const ExportSettings& settings,
                                               bool& threaded, std::string& error) {
  const std::optional<PixelSize> size =
      StoredSizeFor(settings.size, reader->Layout(), settings.mode, settings.keepAlpha, settings.orient, error);
  if (!size) return nullptr;
  // The file decoded on a thread of its own while the resampler works on its
  // rows, where there is work to share: a JPEG decoded at an eighth for a
  // terminal is read faster by the one thread.
  ReaderWrapper decodeAhead;
  if (settings.decodeAhead)
    decodeAhead = [&threaded](std::unique_ptr<ImageReader> stored) -> std::unique_ptr<ImageReader> {
      const uint64_t samples = uint64_t(stored->Columns()) * uint64_t(stored->Rows()) * uint64_t(stored->Planes());
      if (samples < kSamplesWorthAThread) return stored;
      threaded = true;
      return std::make_unique<PrefetchedReader>(std::move(stored));
    };
  return ResizedImage(std::move(reader), size->columns, size->rows, error, decodeAhead);
}

// Below this many pixels (2 megapixels) the file is decoded on the export's
// thread: measured on 1- and 3-megapixel JPEGs, the thread ahead gains
// nothing at the first and a little at the second.
constexpr uint64_t kPixelsWorthADecodeThread = uint64_t(1) << 21;

// The file's reader at the size the export asks for, upright; null (with
// `error`) when the file cannot be read or resized. `decodedOnItsOwn` tells
// whether the resizing decodes the file on a thread of its own.
std::unique_ptr<ImageReader> OpenSizedReader(const std::string& readPath, const ExportSettings& settings,
                                             bool& decodedOnItsOwn, std::string& error) {
  std::unique_ptr<ImageReader> reader = OpenImageFile(readPath, error);
  const bool resized = settings.size.kind != SizeRequest::Kind::None;
  // A file larger than a document is read only to be resized (which checks
  // the size it is resized to); as it is, it is refused before decoding.
  if (reader && !resized && !FitsDocument(reader->Columns(), reader->Rows(), error)) {
    error += " (--fit, --width, --height or --size make a smaller document of it)";
    reader.reset();
  }
  if (reader && resized) reader = ResizeForDocument(std::move(reader), settings, decodedOnItsOwn, error);
  if (reader && settings.orient) reader = UprightImage(std::move(reader), error);
  return reader;
}

// Opens the image as a document in the mode the export asks for; null (with
// the message in `result`) when the file cannot be read or the module does
// not offer that mode. With `colours`, the document keeps its rows' colours
// there (--color).
std::shared_ptr<DocumentImage> OpenDocument(const ModuleHandle& module, const PlannedExport& plan,
                                            const std::string& readPath, const ExportSettings& settings,
                                            const std::shared_ptr<TextColours>& colours, int16_t& mode,
                                            ExportResult& result) {
  std::string error;
  const bool resized = settings.size.kind != SizeRequest::Kind::None;
  bool decodedOnItsOwn = false;
  std::unique_ptr<ImageReader> reader = OpenSizedReader(readPath, settings, decodedOnItsOwn, error);
  if (!reader) {
    result.message = plan.input + ": " + error;
    return nullptr;
  }
  const ImageLayout layout = reader->Layout();
  // An indexed image with transparency is flattened into colours the table
  // may not hold: it becomes an RGB Color document, as the host makes it
  // (and a resized one is RGB already).
  const bool flattensIndices = layout.model == ColorModel::Indexed && layout.hasAlpha && !settings.keepAlpha;
  mode = settings.mode.value_or(flattensIndices ? int16_t(plugInModeRGBColor) : DefaultMode(layout.model));
  if (settings.invert && mode == plugInModeIndexedColor) {
    result.message = plan.input + ": --invert turns samples around, and an Indexed Color document holds indices; " +
                     "give --mode rgb or --mode grayscale";
    return nullptr;
  }
  if (!gmhost::OffersImageMode(module.info.propertyList, mode)) {
    result.message = plan.input + ": the command " + module.info.propertyList.name + " is not offered for " +
                     ModeDisplayName(mode) + " documents; it supports " + SupportedModes(module.info.propertyList);
    if (!settings.mode && layout.model == ColorModel::Bitmap) result.message += " (try --mode grayscale)";
    return nullptr;
  }
  // A picture resized from a small decoding (a JPEG at an eighth) is best
  // read, resampled and exported by one thread; a large file is decoded,
  // resampled and exported by three. A small image is decoded in about the
  // time a thread takes to start and hand its rows over.
  const bool small = uint64_t(reader->Columns()) * uint64_t(reader->Rows()) < kPixelsWorthADecodeThread;
  const bool decodeAhead = settings.decodeAhead && (!resized || decodedOnItsOwn) && !small;
  auto document = std::make_shared<DocumentImage>(std::move(reader), mode, settings.keepAlpha, decodeAhead,
                                                  settings.background, settings.invert);
  if (colours) {
    // A reader that serves its own gray has its colours read from the file once more.
    document->KeepColours(colours, [&]() -> std::unique_ptr<ImageReader> {
      bool ownThread = false;
      std::string ignored;
      return OpenSizedReader(readPath, settings, ownThread, ignored);
    });
  }
  return document;
}

// The recorded descriptor with its path made absolute (folders keep their
// separator), so that a replay from another folder writes where this export
// did; as it was when the path is absolute already or the absolute one would
// not fit the module's 254 characters.
gmhost::Descriptor WithAbsolutePath(const gmhost::Descriptor& recording) {
  const std::optional<std::string> text = RecordedPathText(recording);
  if (!text) return recording;
  const bool rooted =
      (!text->empty() && (text->front() == '/' || text->front() == '\\')) || (text->size() >= 2 && (*text)[1] == ':');
  if (rooted) return recording;
  const bool folder = text->empty() || text->back() == '/' || text->back() == '\\';
  std::error_code ec;
  std::string absolute = fs::absolute(text->empty() ? fs::path(".") : fs::path(*text), ec).lexically_normal().string();
  if (ec) return recording;
  if (folder && (absolute.empty() || absolute.back() != '/')) absolute += '/';
  if (absolute.size() > kMaxModulePath) return recording;
  gmhost::Descriptor made = recording;
  made.Put(FourCC('I', 'n', ' ', ' '), PathAlias(absolute));
  return made;
}

// After a success: the text to standard output when it went there, and the
// action saved when --record asks. False (with the message) when the text
// could not be delivered.
bool DeliverAndRecord(const ModuleHandle& module, const PlannedExport& plan, const HostRun& run,
                      const std::string& target, const ExportSettings& settings, StandardOutputRelay* relay,
                      ExportResult& result) {
  std::error_code ec;
  std::string error;
  if (!target.empty() && !fs::exists(target, ec)) {
    result.message = plan.input + ": the module reported success but " + target + " is not there";
    return false;
  }
  if (relay) {
    if (!relay->Finish(target)) {
      result.message = plan.input + ": " + relay->Error() + SentNote(relay);
      return false;
    }
    NoteTextInPlace();
  } else {
    result.written = target;
  }
  if (settings.recordPath.empty()) return true;
  if (!run.recording) {
    result.message = plan.input + ": the module handed back no descriptor to record";
    return false;
  }
  if (!SaveAction(settings.recordPath, WithAbsolutePath(*run.recording), module.info.propertyList.name, error)) {
    // The text is in place and stays; only the action is missing.
    result.message = settings.recordPath + ": " + error + "; the text was exported, the action was not saved";
    result.actionNotSaved = true;
  }
  return true;
}

ExportResult ExportOnce(ModuleHandle& module, const PlannedExport& givenPlan, const ExportSettings& settings,
                        bool& readerGone) {
  ExportResult result;
  int16_t mode = 0;
  ForgetTextPlacement();
  // An image from standard input or a pipe is read from a copy.
  std::string readPath = givenPlan.input;
#if !defined(_WIN32)
  StreamedInputCopy inputCopy;
  if (IsStreamedInput(givenPlan.input)) {
    std::string error;
    switch (inputCopy.Fill(givenPlan.input, error)) {
      case StreamedInputCopy::Filled::Whole: break;
      case StreamedInputCopy::Filled::Stopped: DescribeStopBeforeExport(givenPlan, result); return result;
      case StreamedInputCopy::Filled::Failed: result.message = givenPlan.input + ": " + error; return result;
    }
    readPath = inputCopy.Path();
  }
#endif
  // --color: the colours of the rows the host hands the module, until the relay sends their text.
  std::shared_ptr<TextColours> colours;
  if (settings.colour && givenPlan.kind == OutputKind::StandardOutput)
    colours = std::make_shared<TextColours>(*settings.colour);
  const std::shared_ptr<DocumentImage> image =
      OpenDocument(module, givenPlan, readPath, settings, colours, mode, result);
  if (!image) return result;

  // Standard output: the module writes into a private folder, as a recorded
  // folder path, and the relay sends the text on from there as it comes.
  PlannedExport plan = givenPlan;
  PrivateFolder privateFolder;
  std::optional<StandardOutputRelay> relay;
  if (plan.kind == OutputKind::StandardOutput) {
    std::string error;
    if (!privateFolder.Make(plan.documentName, error)) {
      result.message = givenPlan.input + ": " + error;
      return result;
    }
    const std::string folderText = privateFolder.Path() + "/";
    plan.playback.Put(FourCC('I', 'n', ' ', ' '), PathAlias(folderText));
    plan.target = ModuleOutputPath(plan.documentName, folderText);
    // Until the folder is removed, a second Ctrl-C removes it and the text in it.
    ArmPrivateFolderRemoval(privateFolder.Path(), plan.target);
    relay.emplace(privateFolder.Path(), colours);
  }
  StandardOutputRelay* const relayUsed = relay ? &*relay : nullptr;

  ProgressBar bar(settings.progressLabel.empty() ? plan.input : settings.progressLabel, settings.progress);
  HostRun run;
  try {
    run = PlayThroughHost(module, plan, mode, image, settings, relayUsed, bar);
  } catch (const std::exception& e) {
    bar.Clear();
    result.message = plan.input + ": the host could not hold the document: " + e.what();
    return result;
  }
  bar.Clear();

  const std::string target = run.dialogShown ? run.chosenPath : plan.target;
  result.code = run.code;
  if (run.code != 0) {
    DescribeFailure(plan, run, target, *image, relayUsed, fs::path(privateFolder.Path()).parent_path().string(),
                    result);
  } else if (DeliverAndRecord(module, plan, run, target, settings, relayUsed, result)) {
    result.lines = image->Rows();
    result.outcome = Outcome::Exported;
  }
  readerGone = relay && relay->ReaderGone();
  return result;
}

}  // namespace

ExportResult RunExport(ModuleHandle& module, const PlannedExport& givenPlan, const ExportSettings& settings) {
  bool readerGone = false;
  ExportResult result = ExportOnce(module, givenPlan, settings, readerGone);
  // The private folder is gone by now.
  if (readerGone) EndForClosedOutput();
  return result;
}

}  // namespace glyphmill::cli
