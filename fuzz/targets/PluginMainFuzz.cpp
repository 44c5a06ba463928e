// PluginMain call sequences against a host whose records and
// callbacks the fuzzer chooses: image size, mode, planes and budget; handle
// and descriptor suites present, absent or malformed; callbacks that stop or
// fail at chosen points; played-back descriptors whose path texts are long,
// odd, NUL-filled or empty; the Win32 calls failing at chosen points.
//
// The host keeps the interface's contracts: the handle suite is the same for
// the host's whole life (a handle stays with the suite that made it), every
// callback within an announced count is present, a host that offers usable
// descriptor suites offers a usable handle suite, and advanceState that
// answers 0 has delivered the band.
//
// Checks after every call: only result codes the module may store; no host
// complaint (a foreign handle disposed, a request outside the image); no
// descriptor token left open; a start that failed leaves no new file, one
// that succeeded leaves the exact text; dirty is cleared only by a success.
// At the end: no host handle but those the module may keep (its state, its
// recorded path, the host's descriptor), and no local memory but its own.
//
// Every file the module may touch lies in a private scratch folder: fuzzed
// path texts are made relative and lose their ".." components first.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "convert/BandExport.h"
#include "gmhost/Host.h"
#include "host/HandleService.h"
#include "plugin/Handlers.h"
#include "win32/Win32StandIn.h"

namespace fs = std::filesystem;

namespace {

using glyphmill::fuzz::FuzzInput;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "PluginMainFuzz: %s\n", what.c_str());
  std::abort();
}

// ---- The scratch folder ---------------------------------------------------------

const fs::path& Scratch() {
  static const fs::path folder = [] {
    char pattern[] = "/tmp/glyphmill-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("no scratch folder");
    return fs::path(pattern);
  }();
  return folder;
}

// The folder as the fuzzer leaves it between inputs: a subfolder, an old
// file, a read-only file.
void ResetScratch() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(Scratch(), ignored)) fs::remove_all(entry.path(), ignored);
  fs::create_directories(Scratch() / "out", ignored);
  std::ofstream(Scratch() / "old.txt") << "old";
  std::ofstream(Scratch() / "ro.txt") << "read-only";
  chmod((Scratch() / "ro.txt").c_str(), 0444);
}

std::map<std::string, std::string> ScratchFiles() {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(Scratch(), ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    std::ifstream file(it->path(), std::ios::binary);
    files[it->path().string()] = std::string(std::istreambuf_iterator<char>(file), {});
  }
  return files;
}

// A path text that stays inside the current folder: no leading "/", no "..".
std::string Confined(std::string text) {
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '.' && text[i + 1] == '.') text[i + 1] = '_';
  size_t start = 0;
  while (start < text.size() && text[start] == '/') ++start;
  return text.substr(start);
}

// What a user can type into the file box: no NUL bytes.
std::string Typed(std::string text) {
  for (char& c : text)
    if (c == '\0') c = '_';
  return Confined(text);
}

// ---- Choices ------------------------------------------------------------------------

bool HandleSuiteUsable(const gmhost::HandleSuiteConfig& c) {
  return c.present && c.version == 1 && c.count >= 8 && !c.nullSetSize;
}

bool DescriptorSuitesUsable(const gmhost::DescriptorSuiteConfig& c) {
  return c.present && c.parametersVersion == 0 && c.readSuitePresent && c.writeSuitePresent && c.readVersion == 0 &&
         c.writeVersion == 0 && c.readCount >= 18 && c.writeCount >= 16 &&
         (c.nullReadCallback < 1 || c.nullReadCallback > 18) && (c.nullWriteCallback < 1 || c.nullWriteCallback > 16);
}

int16_t SmallVersion(FuzzInput& in, int16_t usual) {
  const uint8_t pick = in.Byte();
  return pick < 200 ? usual : int16_t(int(pick) - 228);  // mostly right, sometimes -28..27
}

uint16_t Count(FuzzInput& in, uint16_t usual) {
  const uint8_t pick = in.Byte();
  if (pick < 200) return usual;
  if (pick < 220) return 0xFFFF;
  return uint16_t(pick - 220);  // 0..35
}

void ChooseHandleSuite(FuzzInput& in, gmhost::HandleSuiteConfig& c) {
  c.present = in.Byte() >= 24;
  c.version = SmallVersion(in, 1);
  c.count = Count(in, 8);
  c.nullSetSize = in.Byte() >= 240;
  c.failNewAt = in.Byte() >= 200 ? int(in.InRange(1, 6)) : 0;
  c.failLockAt = in.Byte() >= 200 ? int(in.InRange(1, 12)) : 0;
  c.negativeSizes = in.Byte() >= 240;
}

void ChooseDescriptorSuites(FuzzInput& in, gmhost::DescriptorSuiteConfig& c) {
  c.present = in.Byte() >= 24;
  c.parametersVersion = SmallVersion(in, 0);
  c.readVersion = SmallVersion(in, 0);
  c.writeVersion = SmallVersion(in, 0);
  c.readCount = Count(in, 18);
  c.writeCount = Count(in, 16);
  c.nullReadCallback = in.Byte() >= 230 ? int(in.InRange(1, 18)) : 0;
  c.nullWriteCallback = in.Byte() >= 230 ? int(in.InRange(1, 16)) : 0;
  c.readSuitePresent = in.Byte() >= 12;
  c.writeSuitePresent = in.Byte() >= 12;
  c.failOpenRead = in.Byte() >= 230;
  c.failOpenWrite = in.Byte() >= 230;
  if (in.Byte() >= 200) c.closeReadResult = in.Integer<int16_t>();
}

// A played-back descriptor: a few keys, 'In  ' among them or not, repeated
// or not, holding any bytes.
gmhost::Descriptor ChooseDescriptor(FuzzInput& in) {
  gmhost::Descriptor d;
  const int items = in.Byte() % 4;
  for (int i = 0; i < items; ++i) {
    const DescriptorKeyID key = (in.Byte() & 3) != 0 ? FourCC('I', 'n', ' ', ' ') : in.Integer<uint32_t>();
    std::string bytes = in.Bytes(400);
    // Path texts are confined, NUL bytes and all.
    std::string text = Confined(bytes);
    gmhost::DescriptorValue value;
    switch (in.Byte() % 4) {
      case 0: value = gmhost::DescriptorValue::Text(text); break;
      case 1: value = gmhost::DescriptorValue::Integer(in.Integer<int32_t>()); break;
      default: value = gmhost::DescriptorValue::Alias(text); break;
    }
    // Descriptor::Put replaces a repeated key; a repeated key is built by hand.
    if (in.Bool())
      d.items.emplace_back(key, value);
    else
      d.Put(key, value);
  }
  return d;
}

// Result codes each selector may leave, besides those the host chose.
bool AllowedResult(int16_t selector, int16_t code, const std::set<int16_t>& hostCodes) {
  if (code == 0 || code == memFullErr) return true;
  switch (selector) {
    case exportSelectorStart:
      return code == userCanceledErr || code == openErr || code == writErr || code == exportBadParameters ||
             code == exportBadMode || hostCodes.count(code) != 0;
    case exportSelectorContinue: return code == userCanceledErr;
    case exportSelectorFinish:
    case exportSelectorPrepare: return false;
    default: return code == exportBadParameters;
  }
}

std::string ExpectedText(const gmhost::MemoryImage& image) {
  std::string text;
  const std::vector<uint8_t>& samples = image.Samples();
  const size_t line = size_t(image.Columns()) * size_t(image.Planes());
  for (int32_t r = 0; r < image.Rows(); ++r) {
    for (size_t j = 0; j < line; ++j) text += DensityRamp[255 - samples[size_t(r) * line + j]];
    text += '\n';
  }
  return text;
}

// The module's state, read through the data word, for the final cleanup.
ExportState* StateOf(gmhost::Host& host) {
  const intptr_t word = host.DataWord();
  return word == 0 ? nullptr : reinterpret_cast<ExportState*>(*reinterpret_cast<Handle>(word));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gmhost::UiScript& ui = gmhost::UiScript::Install();
  static const bool inScratch = [] {
    if (chdir(Scratch().c_str()) != 0) Fail("cannot enter the scratch folder");
    return true;
  }();
  (void)inScratch;
  ui.Reset();
  ResetScratch();
  Win32StandInFaultHooks() = Win32StandInFaults{};
  const size_t blocksBefore = Win32StandInLiveGlobalBlocks();

  FuzzInput in(data, size);
  auto host = std::make_unique<gmhost::Host>(&PluginMain);
  host->SetLogging(false);

  ChooseHandleSuite(in, host->Handles());
  ChooseDescriptorSuites(in, host->Descriptors());
  const bool handlesUsable = HandleSuiteUsable(host->Handles());
  // Usable descriptor suites come with a usable handle suite.
  if (DescriptorSuitesUsable(host->Descriptors()) && !handlesUsable) host->Descriptors().present = false;

  gmhost::BandConfig& bands = host->Bands();
  bands.advanceStatePresent = in.Byte() >= 16;
  bands.failAdvanceAtBand = in.Byte() >= 200 ? int(in.InRange(1, 6)) : 0;
  bands.failAdvanceCode = in.Integer<int16_t>();
  if (bands.failAdvanceCode == 0) bands.failAdvanceCode = -36;  // 0 would mean "delivered"
  bands.strideExtra = in.Byte() % 17;

  // The document.
  const int16_t mode = int16_t(in.InRange(-2, 17));
  const int32_t rows = int32_t(in.InRange(0, 24));
  const int32_t columns = int32_t(in.InRange(0, 24));
  const int32_t planes = int32_t(in.InRange(0, 6));
  std::vector<uint8_t> samples(size_t(rows) * size_t(columns) * size_t(planes));
  const uint8_t seed = in.Byte();
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(seed + i * 37 + (i >> 3));
  auto image = std::make_shared<gmhost::MemoryImage>(rows, columns, planes, samples);
  const std::string documentName = Confined(in.Bytes(255));
  host->SetDocument(mode, image, documentName);
  host->SetMaxData(in.Byte() < 128 ? int32_t(in.InRange(-4, 4096)) : in.Integer<int32_t>());
  const std::string expected = ExpectedText(*image);

  std::set<int16_t> hostCodes = {bands.failAdvanceCode};
  if (host->Descriptors().closeReadResult) hostCodes.insert(*host->Descriptors().closeReadResult);

  // The Win32 calls that fail, counted over the whole sequence.
  Win32StandInFaults& faults = Win32StandInFaultHooks();
  if (in.Byte() >= 180) faults.failWriteAt = int(in.InRange(1, 30));
  if (in.Byte() >= 220) faults.shortWriteAt = int(in.InRange(1, 30));
  if (in.Byte() >= 220) faults.failCloseAt = int(in.InRange(1, 3));
  if (in.Byte() >= 220) faults.failOpenAt = int(in.InRange(1, 6));
  if (in.Byte() >= 220) faults.failGlobalAllocAt = int(in.InRange(1, 8));
  if (in.Byte() >= 220) faults.failGlobalLockAt = int(in.InRange(1, 8));

  const int calls = 1 + in.Byte() % 10;
  for (int call = 0; call < calls; ++call) {
    const uint8_t what = in.Byte();
    // Between calls the host may change what any host may change.
    if (what & 0x10) host->SetPlayInfo(int16_t(in.InRange(-1, 3)));
    if (what & 0x20) {
      const gmhost::Descriptor played = ChooseDescriptor(in);
      host->SetPlayback(in.Bool() ? &played : nullptr, int16_t(in.InRange(-1, 3)));
    }
    if (what & 0x40) host->AbortAt(in.Byte() % 40);
    if (what & 0x80) {
      ui.answers.clear();
      for (int k = in.Byte() % 3; k > 0; --k) {
        const uint8_t answer = in.Byte() % 3;
        if (answer == 0)
          ui.answers.push_back(gmhost::SaveDialogAnswer::Cancel());
        else if (answer == 1)
          ui.answers.push_back(gmhost::SaveDialogAnswer::Keep());
        else
          ui.answers.push_back(gmhost::SaveDialogAnswer::Type(Typed(in.Bytes(300))));
      }
    }

    if ((what & 0x0F) == 0x0F) {
      host->RunExport(4);
      if (!host->LastError().empty()) Fail("host complaint: " + host->LastError());
      continue;  // the run mixes selectors; the per-call checks below do not apply
    }
    const uint8_t pick = what & 0x0F;
    const int16_t selector = pick <= 4 ? int16_t(pick) : pick <= 11 ? int16_t((pick % 4) + 1) : in.Integer<int16_t>();
    if (selector == exportSelectorStart && in.Bool()) host->ResetRecord();
    const auto filesBefore = selector == exportSelectorStart ? ScratchFiles() : std::map<std::string, std::string>{};
    const Boolean dirtyBefore = host->Record().dirty;
    int16_t result = 0;
    const int16_t initial = in.Bool() ? in.Integer<int16_t>() : 0;
    const bool openFaultArmed = faults.failOpenAt > 0;
    result = host->Call(selector, initial);
    // A file call that failed by injection may have been the removal of the
    // temporary file: the system refused it, and that file stays.
    const bool openFaultFired = openFaultArmed && faults.failOpenAt == 0;

    if (!host->LastError().empty()) Fail("host complaint: " + host->LastError());
    if (host->LiveDescriptorTokens() != 0) Fail("a descriptor token was left open");
    if (selector == exportSelectorAbout) {
      if (result != initial) Fail("about wrote the result word");
      continue;
    }
    if (!AllowedResult(selector, result, hostCodes))
      Fail("selector " + std::to_string(selector) + " left result " + std::to_string(result));
    if (selector != exportSelectorStart) continue;

    const auto filesAfter = ScratchFiles();
    if (result != 0) {
      for (const auto& [path, bytes] : filesAfter)
        if (!openFaultFired && filesBefore.count(path) == 0) Fail("a failed start left the file " + path);
      // Nothing that was there before is changed or removed.
      for (const auto& [path, bytes] : filesBefore) {
        const auto after = filesAfter.find(path);
        if (after == filesAfter.end() || after->second != bytes) Fail("a failed start changed the file " + path);
      }
      if (host->Record().dirty != dirtyBefore) Fail("a failed start changed dirty");
    } else if (host->Record().imageMode != plugInModeBitmap) {
      bool found = false;
      for (const auto& [path, bytes] : filesAfter) found = found || bytes == expected;
      if (!found) Fail("a successful start left no file with the image's text");
      if (host->Record().dirty != FALSE) Fail("a successful start left dirty set");
    }
  }

  // Only what the module may keep is still alive.
  ExportState* state = StateOf(*host);
  if (handlesUsable) {
    std::set<Handle> kept;
    if (host->DataWord() != 0) kept.insert(reinterpret_cast<Handle>(host->DataWord()));
    if (state != nullptr && state->recordedPath != nullptr) kept.insert(state->recordedPath);
    if (host->DescriptorParameters().descriptor != nullptr) kept.insert(host->DescriptorParameters().descriptor);
    for (Handle h : kept)
      if (!host->IsLiveHandle(h)) Fail("the module keeps a handle the host no longer has");
    if (host->LiveHandles() != kept.size()) Fail("host handles leaked");
    if (Win32StandInLiveGlobalBlocks() != blocksBefore) Fail("local memory leaked beside a usable handle suite");
  } else if (state != nullptr) {
    // The module's own local handles: its state and its recorded path. A
    // host without a handle suite cannot free them; the fuzzer does, so that
    // a long run does not grow.
    if (state->recordedPath != nullptr) HostDisposeHandle(nullptr, state->recordedPath);
    HostDisposeHandle(nullptr, reinterpret_cast<Handle>(host->DataWord()));
    if (Win32StandInLiveGlobalBlocks() != blocksBefore) Fail("local memory leaked");
  } else if (Win32StandInLiveGlobalBlocks() != blocksBefore) {
    Fail("local memory leaked without a state");
  }
  Win32StandInFaultHooks() = Win32StandInFaults{};
  return 0;
}
