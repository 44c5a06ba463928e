// glyphmill: exports images as text pictures through the Glyphmill module,
// playing the host's part of the export-module interface.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#if !defined(_WIN32)
#include <unistd.h>
#else
#include <io.h>
#define isatty _isatty
#define STDOUT_FILENO 1
#endif

#include "gmhost/ModuleResources.h"

#include "ActionFile.h"
#include "Batch.h"
#include "ExitStatus.h"
#include "ExportJob.h"
#include "ImageSize.h"
#include "ModeConversion.h"
#include "Options.h"
#include "OutputPlan.h"
#include "Progress.h"
#include "images/ImageFile.h"

namespace fs = std::filesystem;
using namespace glyphmill::cli;

namespace {

constexpr int kMaxJobs = 256;

// The value the parser gives a flag that takes one after "=" (--fit, --color)
// when it is given alone.
constexpr char kFlagAlone[] = "true";

// The examples use only what this build has: resizing, worker processes
// and the TIFF reader are missing from some (the Windows builds).
std::string Examples() {
  std::string text = "Examples:\n";
  if (HasResampler())
    text += R"(  glyphmill photo.jpg --fit           the picture as large as the terminal shows it, in gray
  glyphmill photo.jpg --fit --color   ... each character in the colour of its pixel
  glyphmill photo.jpg --fit=60x20 -o small.txt
                                      within 60 columns and 20 lines, into a file
  glyphmill photo.png --width 200     200 pixels wide, the height keeping the aspect
)";
  text += R"(  glyphmill photo.png                 writes photo.txt next to photo.png
  glyphmill photo.png -o art.txt      writes art.txt
)";
  text += kHasWorkerProcesses
              ? R"(  glyphmill *.png -o texts/ -j 4      one text per image into the folder texts/ (which
                                      must exist), four at a time
)"
              : R"(  glyphmill *.png -o texts/           one text per image into the folder texts/ (which
                                      must exist)
)";
  text += R"(  glyphmill photo.jpg -o - | less     the text on standard output
  glyphmill photo.png -i              asks for the name in a save dialog
  glyphmill photo.png -i --record a.json
                                      records the choice as an action ...
  glyphmill *.png --play a.json       ... and replays it on other images
)";
  text += ReadableFormats().find("TIFF") != std::string::npos
              ? "  glyphmill photo.tif --mode lab      exports a Lab document (3 characters a pixel)\n"
              : "  glyphmill photo.png --mode lab      exports a Lab document (3 characters a pixel)\n";
  text += R"(
Exit status: 0 all exported, 1 an image was not exported, 2 a usage error
(nothing written), 3 exported but the --record action not saved, 130 stopped
with Ctrl-C (143 SIGTERM, 129 SIGHUP).
)";
  return text;
}

// Goes to standard error, which keeps complaints out of a text written with -o -. The message is
// passed as an argument and not as the format, so a % in a file name prints as it stands.
void Complain(const std::string& message) { std::fprintf(stderr, "glyphmill: %s\n", message.c_str()); }

// The parser's complaint, in the program's own words where they help.
std::string ParseErrorMessage(const CLI::App& app, const CLI::ParseError& e) {
  // Only leftover arguments get a wording of their own; for other parse errors the library's text
  // already names the option.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return std::string(e.what()) + "; see glyphmill --help";
  const std::vector<std::string> extras = app.remaining();
  std::string message = extras.size() == 1 ? "unknown option" : "unknown options";
  for (const std::string& extra : extras) message.append(" ").append(extra);
  // An image whose name starts with "-" reads as an option.
  std::error_code ec;
  // The first argument that could be a file name gets the hint. With one dash, as in -cat.png, the
  // look of it is enough; with two it is more likely a mistyped option, so a file of that name has
  // to exist. The error_code overload keeps a failed look-up from throwing.
  for (const std::string& extra : extras) {
    if (extra.size() > 1 && extra[0] == '-' && (extra[1] != '-' || fs::exists(extra, ec))) {
      return message + "; for an image of that name, write ./" + extra + " or put -- before it";
    }
  }
  return message + "; see glyphmill --help";
}

// --mode's value may not be empty: "--mode ''" would read as no mode at all.
std::string RefuseEmptyMode(const std::string& text) {
  return text.empty() ? "give a mode (grayscale, rgb, cmyk, lab, indexed, multichannel, duotone, hsl, hsb or bitmap), "
                        "or leave --mode out for the file's own"
                      : std::string();
}

// -j's value: a whole number from 1 to kMaxJobs.
bool ParseJobs(const std::string& text, int& jobs) {
  // Parsed into a local, so `jobs` keeps its value when the text is refused. A number too large
  // for an int comes back as an error from from_chars and is refused like "4x" or "0".
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxJobs) return false;
  jobs = value;
  return true;
}

// The string the module's about box shows: its string table's 16000. It is
// read from the module file's resources, not from a box the module is asked
// to show: on Windows that box is a real window (which would wait for a
// click, or give nothing without a desktop), and --version shows no window.
constexpr uint32_t kAboutTextStringId = 16000;

std::string AboutText(const std::string& modulePath) {
  std::string error;
  const std::optional<gmhost::ModuleResources> resources = gmhost::ReadModuleResources(modulePath, error);
  if (!resources) return std::string();
  const auto text = resources->strings.find(kAboutTextStringId);
  return text != resources->strings.end() ? text->second : std::string();
}

// --version: the release's version (the command's and its packages'), and
// under it the module's own version line from its about text, each named
// for what it is, so that the two never seem to disagree.
int ShowVersions(const CliOptions& options) {
  std::printf("glyphmill %s (the release: this command and its packages)\n", GLYPHMILL_VERSION);
  std::string error;
  const std::string modulePath = options.pluginPath.empty() ? DefaultModulePath() : options.pluginPath;
  std::unique_ptr<ModuleHandle> module = LoadCheckedModule(modulePath, error);
  if (!module) {
    std::printf("module: not found (%s)\n", modulePath.c_str());
    return kExitOk;
  }
  const std::string about = AboutText(modulePath);
  std::string versionLine;
  for (size_t start = 0; start < about.size();) {
    const size_t end = std::min(about.find('\n', start), about.size());
    const std::string line = about.substr(start, end - start);
    if (line.rfind("Version", 0) == 0) {
      versionLine = line;
      break;
    }
    start = end + 1;
  }
  if (versionLine.empty())
    std::printf("module: no version line in its about text\n");
  else
    std::printf("module: %s (its own version line, from its about box)\n", versionLine.c_str());
  std::printf("module file: %s\n", modulePath.c_str());
  return kExitOk;
}

// Prints the about box on standard output in place of showing it: the hook is called while
// host.About() runs, so it has to be installed before that call. A caption, if there is one, is
// set off by an empty line.
int ShowAbout(ModuleHandle& module) {
  gmhost::UiScript& ui = gmhost::UiScript::Install();
  ui.Reset();
  ui.messageBoxHook = [](const gmhost::MessageBoxCall& box) {
    if (!box.caption.empty()) std::printf("%s\n\n", gmhost::Windows1252ToUtf8(box.caption).c_str());
    std::printf("%s\n", gmhost::Windows1252ToUtf8(box.text).c_str());
    return IDOK;
  };
  gmhost::Host host(module.module->Entry());
  host.About();
  ui.Reset();
  return kExitOk;
}

// Each export decodes its file on a thread of its own while the module
// converts and writes. Workers do so only while they leave a core for each
// such thread: once they fill the cores themselves, the extra thread only
// adds hand-over work.
bool WorkersDecodeAhead(int jobs) {
  // 0 means the number of cores is unknown; decoding ahead then stays on. With 8 cores, 4 jobs
  // need 8 threads and keep it, 5 jobs would need 10 and drop it.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 || unsigned(jobs) * 2 <= cores;
}

std::vector<std::string> WorkerArguments(const CliOptions& options, const std::string& modulePath) {
  std::vector<std::string> args = {"--worker", "--plugin", modulePath};
  if (!options.output.empty()) args.insert(args.end(), {"-o", options.output});
  if (options.force) args.push_back("--force");
  if (options.skipExisting) args.push_back("--skip-existing");
  if (!options.mode.empty()) args.insert(args.end(), {"--mode", options.mode});
  if (options.keepAlpha) args.push_back("--keep-alpha");
  if (!options.background.empty()) args.insert(args.end(), {"--background", options.background});
  if (options.invert) args.push_back("--invert");
  if (options.noOrient) args.push_back("--no-orient");
  if (!options.width.empty()) args.insert(args.end(), {"--width", options.width});
  if (!options.height.empty()) args.insert(args.end(), {"--height", options.height});
  if (!options.size.empty()) args.insert(args.end(), {"--size", options.size});
  if (options.fit) {
    // The workers' standard output and error are pipes: they are given the parent's box.
    if (!options.fitBox.empty()) {
      args.push_back("--fit=" + options.fitBox);
    } else {
      const PixelSize box = TerminalBox();
      args.push_back("--fit=" + std::to_string(box.columns) + "x" + std::to_string(box.rows));
    }
  }
  if (!options.cellAspect.empty()) args.insert(args.end(), {"--cell-aspect", options.cellAspect});
  // Its texts are files, so it colours nothing, but its documents are Grayscale as here.
  if (!options.colour.empty()) args.push_back("--color=" + options.colour);
  if (!options.playPath.empty()) args.insert(args.end(), {"--play", options.playPath});
  if (options.quiet) args.push_back("-q");
  if (!WorkersDecodeAhead(options.jobs)) args.push_back("--no-decode-ahead");
  return args;
}

// What became of a run's images. Each planned image ends up in one of `exported`, `failed` or
// `skipped`; the two flags come on top and decide between exit statuses in Conclude.
struct Tally {
  size_t exported = 0;
  std::vector<std::string> failed;
  std::vector<std::string> skipped;  // --skip-existing: their texts exist
  bool interrupted = false;
  // The text itself was written, so the image still counts as exported.
  bool actionNotSaved = false;
};

// An image the plan refused or skipped: told, and counted; nothing of it is written.
bool TellPlanProblem(const PlannedExport& plan, bool quiet, Tally& tally) {
  // True tells the caller that the image is dealt with and must not be exported. --quiet silences
  // the note on a skipped image, but not the complaint about a refused one.
  if (plan.problem.empty()) return false;
  if (plan.skipped) {
    tally.skipped.push_back(plan.input);
    if (!quiet) Complain(plan.problem);
  } else {
    tally.failed.push_back(plan.input);
    Complain(plan.problem);
  }
  return true;
}

// Takes one planned image through to the tally. Used by the serial loop and by the workers; a
// parallel parent fills its tally from exit statuses instead.
void ExportOne(ModuleHandle& module, const PlannedExport& plan, const ExportSettings& settings, Tally& tally) {
  if (TellPlanProblem(plan, settings.quiet, tally)) return;
  // Asked before each image, so that after a stop the rest of the batch runs through without
  // starting an export. Those images are listed as failed without a complaint of their own; the
  // summary names them.
  if (StopRequested()) {
    tally.failed.push_back(plan.input);
    tally.interrupted = true;
    return;
  }
  ExportResult result = RunExport(module, plan, settings);
  if (result.outcome == Outcome::Exported) {
    ++tally.exported;
    // Without a written path there is nothing to point to, and the line is left out.
    if (!settings.quiet && !result.written.empty()) {
      std::fprintf(stderr, "%s -> %s (%d line%s)\n", plan.input.c_str(), result.written.c_str(), result.lines,
                   result.lines == 1 ? "" : "s");
    }
    // Told even with --quiet, since the exit status will differ from 0 because of it.
    if (result.actionNotSaved) {
      tally.actionNotSaved = true;
      Complain(result.message);
    }
  } else {
    tally.failed.push_back(plan.input);
    // An interrupted export is counted as failed too; the flag only changes which exit status the
    // run ends with.
    if (result.outcome == Outcome::Interrupted) tally.interrupted = true;
    Complain(result.message);
  }
}

// A worker of a parallel batch: plans and exports each image the parent
// hands out as a batch of one, and answers with that batch's exit status.
int ServeAsWorker(CliOptions options, const std::optional<gmhost::Descriptor>& played, ModuleHandle& module,
                  const ExportSettings& settings) {
  // `options` is this function's own copy, so its inputs can be replaced for every image. The
  // value the lambda returns is the status for that one image, which the parent reads in
  // ExportAll.
  const bool served = ServeBatch([&](const std::string& input) {
    options.inputs = {input};
    std::vector<PlannedExport> plans;
    std::string error;
    if (!PlanExports(options, played, plans, error)) {
      Complain(error);
      return kExitUsage;
    }
    // Fresh for each image, so an earlier failure does not colour the status of the next one.
    Tally tally;
    for (const PlannedExport& plan : plans) ExportOne(module, plan, settings, tally);
    // Asked first because an interrupted image is also in `failed`; the other way round the parent
    // would never learn of the stop.
    if (tally.interrupted) return kExitInterrupted;
    return tally.failed.empty() ? kExitOk : kExitFailed;
  });
  if (!served) {
    Complain("--worker serves the images of a parallel batch (-j) and is not for use on its own");
    return kExitUsage;
  }
  return kExitOk;
}

// What the command line gives before it is checked and put into CliOptions:
// the options whose count or text is looked at after parsing.
struct RawOptions {
  CLI::Option* output = nullptr;
  CLI::Option* fit = nullptr;
  CLI::Option* colour = nullptr;
  CLI::Option* jobs = nullptr;
  std::string fitText, colourText, jobsText;
  bool version = false;
};

// The images, where their texts go and the document they are exported as.
void AddDocumentOptions(CLI::App& app, CliOptions& options, RawOptions& raw) {
  app.add_option("images", options.inputs, "Image files: " + ReadableFormats() + "; - for standard input")
      ->type_name("IMAGE");
  raw.output = app.add_option("-o,--output", options.output,
                              "Where the text goes: FILE.txt, an existing folder (DIR/), or - for standard output "
                              "(default: next to each image, with the extension .txt)")
                   ->type_name("PATH");
  app.add_flag("-f,--force", options.force, "Replace existing text files that glyphmill names itself");
  app.add_flag("--skip-existing", options.skipExisting,
               "Skip an image whose text exists already (also a named -o FILE), with a note");
  app.add_flag("-i,--interactive", options.interactive, "Ask for the file name in the save dialog");
  app.add_option("-m,--mode", options.mode,
                 "Document mode: grayscale (also gray, grey, greyscale), rgb, cmyk, lab, indexed, multichannel, "
                 "duotone, hsl, hsb, bitmap, in any case (default: the file's own)")
      ->type_name("MODE")
      ->check(RefuseEmptyMode);
  app.add_flag("-a,--keep-alpha", options.keepAlpha,
               "Keep the alpha channel as an extra plane (default: transparent pixels are flattened onto the "
               "background)");
  app.add_option("--background", options.background,
                 "What transparent pixels are flattened onto: white (the default; black with --invert), black, gray, "
                 "red, green, blue, yellow, cyan, magenta, or #rrggbb")
      ->type_name("COLOR");
  app.add_flag("--invert", options.invert,
               "Turn every colour sample v into 255 - v (light on dark); alpha stays. Without --background, "
               "transparent pixels are flattened onto black, so that they come out blank");
  app.add_flag("--no-orient", options.noOrient,
               "Keep the stored order of an image its EXIF or TIFF orientation would turn (default: upright)");
}

// What a build without a resampler says of its resizing options, and why it
// refuses them.
constexpr char kNoResampler[] = "this build of glyphmill cannot resize (it has no resampler, libswscale)";

std::string ResizeHelp(const std::string& text) { return HasResampler() ? text : text + "; " + kNoResampler; }

// Image Size and the viewer's --fit and --color.
void AddSizeOptions(CLI::App& app, CliOptions& options, RawOptions& raw) {
  app.add_option("--width", options.width,
                 ResizeHelp("Resize to N pixels wide, the height keeping the aspect (see --cell-aspect)"))
      ->type_name("N");
  app.add_option("--height", options.height, ResizeHelp("Resize to N pixels high, the width keeping the aspect"))
      ->type_name("N");
  app.add_option("--size", options.size, ResizeHelp("Resize to W x H pixels, the aspect not kept"))->type_name("WxH");
  raw.fit =
      app.add_flag("--fit", raw.fitText,
                   ResizeHelp("Resize to fit the terminal: its columns, and its lines less one for the prompt "
                              "(--fit=COLSxROWS or --fit=COLS: that box of characters), in grayscale unless --mode "
                              "is given; without -o the picture goes to standard output"))
          ->type_name("[=BOX]");
  raw.colour =
      app.add_flag("--color", raw.colourText,
                   "Show each character of standard output's text in the colour of its pixel (a Grayscale "
                   "document); --color alone is auto: colour when standard output is a terminal and NO_COLOR is "
                   "not set (default: never)")
          ->type_name("[=auto|always|never]");
  app.add_option("--cell-aspect", options.cellAspect,
                 "Height / width of a character cell, for the rows of --width, --height and --fit (default 2 with "
                 "--fit; without it --width and --height keep the pixels' aspect)")
      ->type_name("R");
}

// Actions, batches, the module, and what the command tells.
void AddRunOptions(CLI::App& app, CliOptions& options, RawOptions& raw) {
  app.add_option("--record", options.recordPath, "Save the export's recorded parameters as an action file (JSON)")
      ->type_name("FILE");
  app.add_option("--play", options.playPath, "Replay an action file, without dialog")->type_name("FILE");
  app.add_flag("--dialogs", options.dialogs, "With --play: show the save dialog for each image");
  raw.jobs =
      app.add_option("-j,--jobs", raw.jobsText,
                     "Export up to N images at once, in N worker processes (1 to " + std::to_string(kMaxJobs) + ")" +
                         (kHasWorkerProcesses ? "" : "; this build has no worker processes and exports one at a time"))
          ->type_name("N");
  app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
  app.add_option("--plugin", options.pluginPath, "The module to load (default: Glyphmill.8be beside glyphmill)")
      ->type_name("FILE");
  app.add_flag("--about", options.about, "Show the module's about box");
  app.add_flag("--version", raw.version, "Show the command's and the module's versions");
  app.add_flag("--worker", options.worker, "Export the images a parallel batch hands out")->group("");
  app.add_flag("--no-decode-ahead{false}", options.decodeAhead, "Decode on the host's thread")->group("");
}

// Parses the command line into `options`. An exit status when the program
// ends here: after --help or --version, or on a usage error (told).
std::optional<int> ParseCommandLine(int argc, char** argv, CliOptions& options) {
  CLI::App app{
      "glyphmill: writes images as text pictures through the Glyphmill export module.\n"
      "Every 8-bit channel sample becomes one character, every row one line.",
      "glyphmill"};
  app.footer(Examples());
  RawOptions raw;
  AddDocumentOptions(app, options, raw);
  AddSizeOptions(app, options, raw);
  AddRunOptions(app, options, raw);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help
      if (!options.inputs.empty()) {
        Complain("--help shows the options and exports nothing; give it without images");
        return kExitUsage;
      }
      app.exit(e);
      return kExitOk;
    }
    Complain(ParseErrorMessage(app, e));
    return kExitUsage;
  }
  if (raw.version) {
    if (!options.inputs.empty()) {
      Complain("--version shows the versions and exports nothing; give it without images");
      return kExitUsage;
    }
    return ShowVersions(options);
  }
  if (raw.jobs->count() > 0 && !ParseJobs(raw.jobsText, options.jobs)) {
    Complain("-j " + raw.jobsText + ": give the number of images to export at once, a whole number from 1 to " +
             std::to_string(kMaxJobs));
    return kExitUsage;
  }
  if (raw.output->count() > 0 && options.output.empty()) {
    Complain("-o needs a path: FILE.txt, DIR/ or - (leave -o out to write next to each image)");
    return kExitUsage;
  }
  options.fit = raw.fit->count() > 0;
  if (options.fit && raw.fitText != kFlagAlone) options.fitBox = raw.fitText;
  if (raw.colour->count() > 0) options.colour = raw.colourText == kFlagAlone ? "auto" : raw.colourText;
  return std::nullopt;
}

// --background's colour: a name, or #rrggbb (also #rgb), in any case.
std::optional<Rgb> ColourFromName(const std::string& text) {
  // Lower case serves the names and the hex digits alike. The cast matters for bytes above 127:
  // tolower is undefined for negative values other than EOF.
  std::string name;
  for (char c : text) name += char(std::tolower(static_cast<unsigned char>(c)));
  // "green" is half bright, 0, 128, 0; full green is written #0f0 or #00ff00.
  const std::pair<const char*, Rgb> named[] = {
      {"white", {255, 255, 255}}, {"black", {0, 0, 0}},      {"gray", {128, 128, 128}}, {"grey", {128, 128, 128}},
      {"red", {255, 0, 0}},       {"green", {0, 128, 0}},    {"blue", {0, 0, 255}},     {"yellow", {255, 255, 0}},
      {"cyan", {0, 255, 255}},    {"magenta", {255, 0, 255}}};
  for (const auto& [known, colour] : named)
    if (name == known) return colour;
  // The lengths of #rgb and #rrggbb. Passing this check also means that the characters read below
  // exist.
  if (name.size() != 4 && name.size() != 7) return std::nullopt;
  // Has to come before `channel`, because std::stoi throws on text that does not start with a
  // digit of its base.
  if (name[0] != '#' || !std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isxdigit(c); }))
    return std::nullopt;
  // #f80 doubles each digit: ff, 88, 00 give 255, 136, 0. In #ff8000 channel 1 takes the two
  // characters from position 3, "80", which is 128.
  const auto channel = [&](size_t index) {
    if (name.size() == 4) return uint8_t(std::stoi(std::string(2, name[1 + index]), nullptr, 16));
    return uint8_t(std::stoi(name.substr(1 + 2 * index, 2), nullptr, 16));
  };
  return Rgb{channel(0), channel(1), channel(2)};
}

// By its name, a file of a format glyphmill reads.
bool LooksLikeAnImage(const std::string& path) {
  // Judges by the extension alone and in any case. It serves the hint in NoImageMessage and has no
  // say in which files are exported.
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".bmp", ".gif", ".tga", ".psd", ".pnm",
                            ".pgm", ".ppm", ".pbm"}) {
    if (extension == known) return true;
  }
  return false;
}

// "No image given", and, when an option took what looks like the image as its
// value (glyphmill -o photo.jpg), which one.
std::string NoImageMessage(const CliOptions& options) {
  // In this order the first suspicious value is the one told.
  const std::pair<const char*, const std::string*> values[] = {
      {"-o", &options.output}, {"--record", &options.recordPath}, {"--play", &options.playPath}};
  std::error_code ec;
  for (const auto& [option, value] : values) {
    // Both tests have to hold: a name such as photo.jpg that does not exist may well be meant as
    // an output, and an existing art.txt is no image.
    if (!value->empty() && fs::is_regular_file(*value, ec) && LooksLikeAnImage(*value)) {
      return "no image given: " + *value + " was taken as the value of " + option + "; name the image too (" + option +
             " needs a value of its own)";
    }
  }
  return "no image given; see glyphmill --help";
}

// Options that cannot go together, in the order they are told.
struct OptionConflict {
  // A plain function pointer, so the lambdas in the table must not capture anything; what they
  // need has to come from `options`.
  bool (*holds)(const CliOptions& options);
  const char* message;
};

// SettleSettings walks the table from the top and stops at the first entry that holds, so one
// conflict is told per run. Workers pass through it as well, with no inputs of their own.
const OptionConflict kOptionConflicts[] = {
    {[](const CliOptions& o) { return o.force && o.skipExisting; },
     "--force replaces existing texts, --skip-existing keeps them; give one of them"},
    {[](const CliOptions& o) { return o.dialogs && o.playPath.empty(); },
     "--dialogs replays an action with its dialog; give the action with --play"},
    {[](const CliOptions& o) { return o.interactive && o.output == "-"; },
     "-i asks for a file name, -o - writes to standard output; give one of them"},
    {[](const CliOptions& o) { return !o.recordPath.empty() && o.inputs.size() > 1; },
     "--record records one export; give one image"},
    {[](const CliOptions& o) { return !o.recordPath.empty() && o.output == "-"; },
     "--record saves where the text was written, -o - writes it to standard output through a private "
     "temporary folder that a replay could not use; give one of them"},
};

// Image Size from --width, --height, --size, --fit and --cell-aspect, which
// set one size each and exclude each other. An exit status on a usage error
// (told).
std::optional<int> SettleSize(const CliOptions& options, ExportSettings& settings) {
  std::vector<std::string> given;
  if (!options.width.empty()) given.push_back("--width");
  if (!options.height.empty()) given.push_back("--height");
  if (!options.size.empty()) given.push_back("--size");
  if (options.fit) given.push_back("--fit");
  if (given.size() > 1) {
    std::string names = given[0];
    for (size_t i = 1; i < given.size(); ++i) names += (i + 1 == given.size() ? " and " : ", ") + given[i];
    Complain(names + " each set the size; give one of them (--size WxH for a width and a height)");
    return kExitUsage;
  }
  // Refused before any image is read: each one would fail alike.
  if (!given.empty() && !HasResampler()) {
    Complain(given[0] + " resizes the image, and " + kNoResampler + "; leave it out to export at the image's own size");
    return kExitUsage;
  }
  const auto badSide = [](const char* option, const std::string& text) {
    Complain(std::string(option) + " " + text + ": give the size in pixels, a whole number from 1 to " +
             std::to_string(kMaxImageSide));
    return kExitUsage;
  };
  SizeRequest& size = settings.size;
  if (!options.width.empty()) {
    const std::optional<int32_t> side = ParseSide(options.width);
    if (!side) return badSide("--width", options.width);
    size.kind = SizeRequest::Kind::Width;
    size.width = *side;
  } else if (!options.height.empty()) {
    const std::optional<int32_t> side = ParseSide(options.height);
    if (!side) return badSide("--height", options.height);
    size.kind = SizeRequest::Kind::Height;
    size.height = *side;
  } else if (!options.size.empty()) {
    const std::optional<PixelSize> both = ParseSize(options.size);
    if (!both) {
      Complain("--size " + options.size + ": give the width and the height in pixels as WxH (say 120x40), each " +
               "a whole number from 1 to " + std::to_string(kMaxImageSide));
      return kExitUsage;
    }
    size.kind = SizeRequest::Kind::Both;
    size.width = both->columns;
    size.height = both->rows;
  } else if (options.fit) {
    size.kind = SizeRequest::Kind::Fit;
    const std::optional<PixelSize> box = options.fitBox.empty() ? TerminalBox() : ParseFitBox(options.fitBox);
    if (!box) {
      Complain("--fit=" + options.fitBox + ": give the box in characters as COLSxROWS (say 120x40) or COLS alone, " +
               "each a whole number from 1 to " + std::to_string(kMaxImageSide));
      return kExitUsage;
    }
    size.terminalColumns = box->columns;
    size.terminalLines = box->rows;
    // A line of the terminal's width holds the most pixels in one plane.
    if (!settings.mode) settings.mode = ModeFromName("grayscale");
  }
  if (!options.cellAspect.empty()) {
    if (size.kind == SizeRequest::Kind::None || size.kind == SizeRequest::Kind::Both) {
      Complain(
          std::string("--cell-aspect sets the rows from the width (or the columns from the height); ") +
          (size.kind == SizeRequest::Kind::Both ? "--size gives both" : "give it with --width, --height or --fit"));
      return kExitUsage;
    }
    size.cellAspect = ParseCellAspect(options.cellAspect);
    if (!size.cellAspect) {
      Complain("--cell-aspect " + options.cellAspect +
               ": give a character cell's height / width, a number above 0 and at most 100 (say 2)");
      return kExitUsage;
    }
  }
  return std::nullopt;
}

// --fit without -o shows the picture: the text goes to standard output,
// unless the save dialog (-i) or an action (--play) chooses the file. An
// exit status on a usage error (told).
std::optional<int> ChooseFitOutput(CliOptions& options) {
  if (!options.fit || !options.output.empty() || options.interactive || !options.playPath.empty()) return std::nullopt;
  if (!options.recordPath.empty()) {
    Complain(
        "--record saves where the text was written, and --fit without -o shows the picture on standard output "
        "through a private temporary folder that a replay could not use; give -o FILE.txt (or -o DIR/) with "
        "--record");
    return kExitUsage;
  }
  options.output = "-";
  return std::nullopt;
}

// --color: whether standard output's text is coloured, and how. The colour
// is that of a Grayscale document's pixels, so it refuses other modes and a
// kept alpha plane, whether the run's standard output is a terminal or not;
// and colour goes to standard output alone: --color=always with a text file
// is refused. An exit status on a usage error (told).
std::optional<int> SettleColour(const CliOptions& options, ExportSettings& settings) {
  if (options.colour.empty()) return std::nullopt;
  std::string when;
  for (char c : options.colour) when += char(std::tolower(static_cast<unsigned char>(c)));
  if (when != "auto" && when != "always" && when != "never") {
    Complain("--color=" + options.colour + ": give auto, always or never (--color alone is auto)");
    return kExitUsage;
  }
  if (when == "never") return std::nullopt;
  if (options.keepAlpha) {
    Complain(
        "--color colours the characters of a Grayscale document, one a pixel; -a adds an alpha plane to it; "
        "give one of them");
    return kExitUsage;
  }
  if (settings.mode && *settings.mode != plugInModeGrayScale) {
    Complain("--color colours the characters of a Grayscale document, one a pixel; --mode " + options.mode +
             " makes the document " + ModeDisplayName(*settings.mode) + "; leave --mode out or give --mode grayscale");
    return kExitUsage;
  }
  const bool toStandardOutput = options.output == "-";
  if (when == "always" && !toStandardOutput) {
    Complain(std::string("--color=always colours standard output, and the .txt the module writes carries no "
                         "escapes; give -o -") +
             (options.fit ? " or leave -o out" : " (or --fit without -o)"));
    return kExitUsage;
  }
  settings.mode = ModeFromName("grayscale");
  const char* noColour = std::getenv("NO_COLOR");
  const bool on = toStandardOutput && (when == "always" || (isatty(STDOUT_FILENO) && !(noColour && *noColour)));
  if (on) settings.colour = TerminalColourDepth();
  return std::nullopt;
}

// The settings every export of the run shares, and the action to replay.
// An exit status when the options cannot be used (told).
std::optional<int> SettleSettings(CliOptions& options, ExportSettings& settings,
                                  std::optional<gmhost::Descriptor>& played) {
  if (!options.mode.empty()) {
    settings.mode = ModeFromName(options.mode);
    if (!settings.mode) {
      Complain("unknown mode '" + options.mode +
               "' for --mode; use grayscale (or gray, grey), rgb, cmyk, lab, indexed, multichannel, duotone, hsl, "
               "hsb or bitmap, in any case");
      return kExitUsage;
    }
  }
  if (options.inputs.empty() && !options.worker) {
    Complain(NoImageMessage(options));
    return kExitUsage;
  }
  if (const std::optional<int> status = ChooseFitOutput(options)) return status;
  for (const OptionConflict& conflict : kOptionConflicts) {
    if (conflict.holds(options)) {
      Complain(conflict.message);
      return kExitUsage;
    }
  }
  if (!options.playPath.empty()) {
    std::string error;
    played = LoadAction(options.playPath, error);
    if (!played) {
      Complain(options.playPath + ": " + error);
      return kExitUsage;
    }
  }
  if (const std::optional<int> status = SettleSize(options, settings)) return status;
  if (const std::optional<int> status = SettleColour(options, settings)) return status;
  // Light on dark: what is transparent is the terminal's dark background, blank after the inversion.
  if (options.invert) settings.background = Rgb{0, 0, 0};
  if (!options.background.empty()) {
    const std::optional<Rgb> colour = ColourFromName(options.background);
    if (!colour) {
      Complain("unknown colour '" + options.background +
               "' for --background; use white, black, gray, red, green, blue, yellow, cyan, magenta or #rrggbb");
      return kExitUsage;
    }
    settings.background = *colour;
  }
  settings.keepAlpha = options.keepAlpha;
  settings.invert = options.invert;
  settings.orient = !options.noOrient;
  settings.quiet = options.quiet;
  settings.recordPath = options.recordPath;
  // No bar where it would be drawn into the picture: the text on standard output, a terminal.
  const bool textOnTerminal = options.output == "-" && isatty(STDOUT_FILENO) != 0;
  settings.progress = !options.quiet && !options.worker && !textOnTerminal && ProgressBar::StandardErrorIsTerminal();
  settings.decodeAhead = options.decodeAhead;
  readerThreadsAllowed = options.decodeAhead;
  return std::nullopt;
}

// Exports the planned images: in worker processes when the batch may run in
// parallel, else one after the other in this process.
Tally ExportAll(const char* programName, const std::string& modulePath, ModuleHandle& module, const CliOptions& options,
                const std::vector<PlannedExport>& plans, const ExportSettings& settings) {
  Tally tally;
  const bool asksUser = options.interactive || options.dialogs;
  bool parallel = options.jobs > 1 && plans.size() > 1 && !asksUser && options.output != "-";
  if (parallel && !kHasWorkerProcesses) {
    if (!options.quiet)
      std::fprintf(stderr,
                   "glyphmill: -j %d: this build has no worker processes; the images are exported one at a time\n",
                   options.jobs);
    parallel = false;
  }
  if (!parallel) {
    // In a batch the bar says which image it is on.
    size_t number = 0;
    for (const PlannedExport& plan : plans) {
      ExportSettings each = settings;
      if (plans.size() > 1)
        each.progressLabel =
            plan.input + " (image " + std::to_string(++number) + " of " + std::to_string(plans.size()) + ")";
      ExportOne(module, plan, each, tally);
    }
    return tally;
  }
  std::error_code ec;
  const std::string absoluteModule = fs::absolute(modulePath, ec).string();
  // The images the plan refused or skipped are told here and never handed out.
  std::vector<std::string> inputs, outputs;
  for (const PlannedExport& plan : plans) {
    if (TellPlanProblem(plan, options.quiet, tally)) continue;
    inputs.push_back(plan.input);
    outputs.push_back(plan.target);
  }
  const std::vector<int> statuses = RunInWorkers(SelfProgramPath(programName), WorkerArguments(options, absoluteModule),
                                                 inputs, options.jobs, outputs, settings.progress);
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == kExitOk) {
      ++tally.exported;
    } else {
      tally.failed.push_back(inputs[i]);
      if (statuses[i] == kExitInterrupted) tally.interrupted = true;
    }
  }
  return tally;
}

// Tells the batch's summary and gives the run's exit status.
int Conclude(Tally tally, size_t planned, bool quiet) {
  // A stop that came after the last text was in place stopped nothing.
  if (StopRequested() && !tally.failed.empty()) tally.interrupted = true;
  // A single image needs no summary. With --quiet it is still told if something failed. Of 5
  // images with 1 skipped and 1 failed it reads "3 of 5 images exported, 1 skipped (their texts
  // exist); not exported: b.png".
  if (planned > 1 && (!quiet || !tally.failed.empty())) {
    std::string summary = std::to_string(tally.exported) + " of " + std::to_string(planned) + " images exported";
    if (!tally.skipped.empty()) summary += ", " + std::to_string(tally.skipped.size()) + " skipped (their texts exist)";
    if (!tally.failed.empty()) {
      summary += "; not exported:";
      for (const std::string& input : tally.failed) summary += " " + input;
    }
    std::fprintf(stderr, "glyphmill: %s\n", summary.c_str());
  }
  // The order ranks the outcomes: a stop outweighs a failure, and a failure outweighs an action
  // that was not saved. Skipped images leave the status at 0.
  if (tally.interrupted) return StoppedExitStatus();
  if (!tally.failed.empty()) return kExitFailed;
  return tally.actionNotSaved ? kExitActionNotSaved : kExitOk;
}

// The run from command line to exit status, where each step may end it early. Parsing comes first,
// since --help and --version need no more; then the module is loaded, the settings are checked,
// and the images are planned, exported and summed up. A worker branches off after the settings and
// plans its images one at a time.
int Run(int argc, char** argv) {
  CliOptions options;
  if (const std::optional<int> status = ParseCommandLine(argc, argv, options)) return *status;

  // In place before the module is loaded, so a signal from here on goes through the handler and
  // can be seen by StopRequested().
  InstallInterruptHandler();
  if (options.worker) AcceptStopFromParent();

  std::string error;
  const std::string modulePath = options.pluginPath.empty() ? DefaultModulePath() : options.pluginPath;
  // Held until Run returns, because the exports below work through a reference to it. A module
  // that cannot be used ends the run with a usage error before any image is touched.
  std::unique_ptr<ModuleHandle> module = LoadCheckedModule(modulePath, error);
  if (!module) {
    Complain(error);
    return kExitUsage;
  }
  // Handled before SettleSettings, which would refuse a command line without an image.
  if (options.about) {
    if (!options.inputs.empty()) {
      Complain("--about shows the module's about box and exports nothing; give it without images");
      return kExitUsage;
    }
    return ShowAbout(*module);
  }

  ExportSettings settings;
  std::optional<gmhost::Descriptor> played;
  if (const std::optional<int> status = SettleSettings(options, settings, played)) return *status;
  // Has to come before PlanExports below: at this point a worker has no inputs to plan.
  if (options.worker) return ServeAsWorker(options, played, *module, settings);

  std::vector<PlannedExport> plans;
  // False means that the run as a whole cannot be planned. Trouble with a single image is kept in
  // that plan's `problem` and leaves the others to go on.
  if (!PlanExports(options, played, plans, error)) {
    Complain(error);
    return kExitUsage;
  }
  // Shared and constant, so the copies of the settings made for each image refer to one set and do
  // not build it again.
  settings.inputs = std::make_shared<const FileSet>(options.inputs);
  const Tally tally = ExportAll(argv[0], modulePath, *module, options, plans, settings);
  // The number of plans includes refused and skipped images, so the summary counts against all
  // that was asked for.
  return Conclude(tally, plans.size(), options.quiet);
}

}  // namespace

// No exception leaves the program: one that reaches here (memory ran out
// outside an export, say) is told and ends the run with status 1.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Complain(std::string("stopped by an unexpected error: ") + e.what());
  } catch (...) {
    // A thrown value that is not a std::exception has no text to pass on.
    Complain("stopped by an unexpected error");
  }
  return kExitFailed;
}
