// The output path chooser: ChooseOutputPath with a document name of any 256
// bytes (a length byte of 255 included), a recorded path handle of any bytes
// (long, odd, NUL-filled) or none, with and without the save dialog, and a
// dialog that cancels or answers with any path it may write.
//
// Checks: nothing outside the record's filename field changes; the recorded
// handle is always consumed (disposed, cleared); without dialog the path is
// the working path's drive, folder and base name with ".txt" (or -23 when
// that passes 254 characters); with dialog the box opens on the base name in
// the 255-byte filename buffer, cancel gives -128, and keptDefaultName says
// whether the title equals the proposed name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "FuzzInput.h"
#include "gmhost/Host.h"
#include "host/HandleService.h"
#include "output/OutputPath.h"
#include "host/ExportState.h"
#include "win32/Win32StandIn.h"

namespace {

using glyphmill::fuzz::FuzzInput;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "OutputPathFuzz: %s\n", what);
  std::abort();
}

// ---- A host handle suite of its own, with the faults the fuzzer picks --------

struct FakeHandle {
  Ptr block;
  int32_t size;
};

struct FakeSuite {
  std::set<Handle> live;
  bool negativeSizes = false;
  bool failLock = false;
} suite;

Handle GM_CDECL FakeNew(int32_t size) {
  if (size < 0) return nullptr;
  auto* h = new FakeHandle{static_cast<Ptr>(std::malloc(size_t(size) + 1)), size};
  std::memset(h->block, 0xA5, size_t(size) + 1);
  Handle handle = &h->block;
  suite.live.insert(handle);
  return handle;
}
void GM_CDECL FakeDispose(Handle handle) {
  if (suite.live.erase(handle) == 0) Fail("disposed a handle the host suite does not hold");
  auto* h = reinterpret_cast<FakeHandle*>(handle);
  std::free(h->block);
  delete h;
}
int32_t GM_CDECL FakeSize(Handle handle) {
  if (suite.live.count(handle) == 0) Fail("asked the size of an unknown handle");
  return suite.negativeSizes ? -1 : reinterpret_cast<FakeHandle*>(handle)->size;
}
OSErr GM_CDECL FakeSetSize(Handle, int32_t) { return -50; }
Ptr GM_CDECL FakeLock(Handle handle, Boolean) {
  if (suite.live.count(handle) == 0) Fail("locked an unknown handle");
  return suite.failLock ? nullptr : *handle;
}
void GM_CDECL FakeUnlock(Handle handle) {
  if (suite.live.count(handle) == 0) Fail("unlocked an unknown handle");
}

HandleProcs fakeProcs = {1, 8, FakeNew, FakeDispose, FakeSize, FakeSetSize, FakeLock, FakeUnlock, nullptr, nullptr};

// ---- The path rules, on plain strings ------------------------------------------

struct Split {
  std::string drive, dir, base;
};

Split SplitModel(const std::string& path) {
  Split parts;
  size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') start = 2;
  parts.drive = path.substr(0, start);
  size_t fileStart = start;
  for (size_t i = start; i < path.size(); ++i)
    if (path[i] == '/' || path[i] == '\\') fileStart = i + 1;
  parts.dir = path.substr(start, fileStart - start);
  size_t dot = path.size();
  for (size_t i = fileStart; i < path.size(); ++i)
    if (path[i] == '.') dot = i;
  parts.base = path.substr(fileStart, dot - fileStart);
  return parts;
}

std::string UpToNul(const std::string& s) { return s.substr(0, std::min(s.find('\0'), s.size())); }
std::string Cut254(std::string s) {
  if (s.size() > 254) s.resize(254);
  return s;
}

// ---- The scripted dialog -------------------------------------------------------------

struct DialogScript {
  bool called = false;
  bool cancel = false;
  std::string path, title;
  // What the module handed over.
  std::string fileBox, initialDir;
  bool fileIsFilename = false;
  DWORD maxFile = 0, maxTitle = 0;
} dialog;

ExportRecord* currentRecord = nullptr;

int AnswerDialog(OPENFILENAMEA* ofn) {
  dialog.called = true;
  dialog.fileIsFilename = ofn->lpstrFile == reinterpret_cast<LPSTR>(currentRecord->filename);
  dialog.maxFile = ofn->nMaxFile;
  dialog.maxTitle = ofn->nMaxFileTitle;
  if (ofn->lpstrFile == nullptr || std::memchr(ofn->lpstrFile, 0, ofn->nMaxFile) == nullptr)
    Fail("the file box is not NUL-terminated within nMaxFile");
  dialog.fileBox = ofn->lpstrFile;
  if (ofn->lpstrInitialDir != nullptr) {
    if (std::memchr(ofn->lpstrInitialDir, 0, 256) == nullptr) Fail("the initial folder is longer than 255 bytes");
    dialog.initialDir = ofn->lpstrInitialDir;
  }
  if (dialog.cancel) return 0;
  // The dialog writes within the sizes it was given, as Windows does.
  if (dialog.path.size() + 1 > ofn->nMaxFile || ofn->lpstrFileTitle == nullptr ||
      dialog.title.size() + 1 > ofn->nMaxFileTitle)
    return 0;
  std::memcpy(ofn->lpstrFile, dialog.path.c_str(), dialog.path.size() + 1);
  std::memcpy(ofn->lpstrFileTitle, dialog.title.c_str(), dialog.title.size() + 1);
  return 1;
}

// A text without NUL bytes, as a dialog returns.
std::string DialogText(FuzzInput& in, size_t maxLength) {
  std::string text = in.Bytes(maxLength);
  for (char& c : text)
    if (c == '\0') c = '_';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gmhost::UiScript& ui = gmhost::UiScript::Install();
  ui.Reset();
  ui.dialogHook = AnswerDialog;

  FuzzInput in(data, size);
  const bool hostSuite = in.Bool();
  suite.negativeSizes = in.Bool();
  suite.failLock = in.Bool();
  const HandleProcs* procs = hostSuite ? &fakeProcs : nullptr;
  const size_t blocksBefore = Win32StandInLiveGlobalBlocks();

  auto record = std::make_unique<ExportRecord>();
  std::memset(record.get(), 0x5A, sizeof(ExportRecord));
  PlatformData platform{0x1234};
  record->handleProcs = const_cast<HandleProcs*>(procs);
  record->platformData = in.Bool() ? &platform : nullptr;
  const std::string name = in.Bytes(256);
  std::memcpy(record->filename, name.data(), name.size());
  currentRecord = record.get();

  int16_t result = 0;
  ExportState state{};
  state.resultPtr = &result;
  state.hostRecord = record.get();
  state.askUser = in.Bool() ? TRUE : FALSE;
  const Boolean keptBefore = in.Bool() ? TRUE : FALSE;
  state.keptDefaultName = keptBefore;
  state.recordedPath = nullptr;
  bool hasRecorded = in.Bool();
  std::string recordedBytes;
  if (hasRecorded) recordedBytes = in.Bytes(600);
  // Local handles of 0 bytes cannot be made (a moveable global block of 0
  // bytes cannot be locked), and the module never asks for one; host
  // handles of 0 bytes can.
  if (!hostSuite && recordedBytes.empty()) hasRecorded = false;
  if (hasRecorded) {
    state.recordedPath = HostNewHandle(procs, int32_t(recordedBytes.size()));
    if (state.recordedPath == nullptr) Fail("no handle for the recorded path");
    if (!recordedBytes.empty()) std::memcpy(*state.recordedPath, recordedBytes.data(), recordedBytes.size());
  }
  dialog = DialogScript{};
  dialog.cancel = in.Bool();
  dialog.path = DialogText(in, 300);
  dialog.title = DialogText(in, 300);

  // The model's answer, computed before the call changes the record.
  const unsigned nameLength = record->filename[0];
  const std::string document =
      UpToNul(Cut254(std::string(reinterpret_cast<const char*>(record->filename + 1), nameLength)));
  std::string working = document;
  if (hasRecorded) {
    std::string recorded;
    if (!suite.failLock || !hostSuite) {
      const size_t readable = (hostSuite && suite.negativeSizes) ? 0 : std::min<size_t>(recordedBytes.size(), 254);
      recorded = UpToNul(recordedBytes.substr(0, readable));
    }
    working = recorded;
    if (!recorded.empty() && (recorded.back() == '/' || recorded.back() == '\\'))
      working = Cut254(recorded + SplitModel(document).base + ".txt");
  }
  const Split parts = SplitModel(working);
  const std::string expectedPath = parts.drive + parts.dir + parts.base + ".txt";

  const ExportRecord before = *record;
  const bool chosen = ChooseOutputPath(&state);

  // Only filename may change, and the recorded handle is always consumed.
  const auto* was = reinterpret_cast<const unsigned char*>(&before);
  const auto* now = reinterpret_cast<const unsigned char*>(record.get());
  const size_t filenameAt = offsetof(ExportRecord, filename);
  for (size_t i = 0; i < sizeof(ExportRecord); ++i)
    if ((i < filenameAt || i >= filenameAt + sizeof record->filename) && was[i] != now[i])
      Fail("a field outside filename changed");
  if (state.recordedPath != nullptr) Fail("the recorded handle was kept");
  if (!suite.live.empty()) Fail("a host handle was left undisposed");
  if (Win32StandInLiveGlobalBlocks() != blocksBefore) Fail("a local handle's memory was left");
  if (std::memchr(record->filename, 0, sizeof record->filename) == nullptr && chosen)
    Fail("filename holds no NUL-terminated path");

  if (!state.askUser) {
    if (dialog.called) Fail("the dialog was shown although the user may not be asked");
    if (state.keptDefaultName != keptBefore) Fail("keptDefaultName changed without a dialog");
    if (expectedPath.size() > 254) {
      if (chosen || result != -23) Fail("an output path past 254 characters was not refused with -23");
    } else {
      if (!chosen || result != 0) Fail("a path that fits was refused");
      if (std::string(reinterpret_cast<const char*>(record->filename)) != expectedPath)
        Fail("the output path differs from the working path's parts with .txt");
    }
  } else {
    if (!dialog.called) Fail("the dialog was not shown");
    if (!dialog.fileIsFilename || dialog.maxFile != 255 || dialog.maxTitle != 255)
      Fail("the dialog's buffers are not filename and the 256-byte title with 255 as their size");
    if (dialog.fileBox != parts.base) Fail("the file box does not open on the base name");
    if (dialog.initialDir != Cut254(parts.drive + parts.dir)) Fail("the initial folder differs");
    const bool confirmed = !dialog.cancel && dialog.path.size() < 255 && dialog.title.size() < 255;
    if (!confirmed) {
      if (chosen || result != -128) Fail("a cancelled dialog did not end with -128");
      if (state.keptDefaultName != keptBefore) Fail("keptDefaultName changed after a cancel");
    } else {
      if (!chosen || result != 0) Fail("a confirmed dialog was not taken");
      if (std::string(reinterpret_cast<const char*>(record->filename)) != dialog.path)
        Fail("filename is not the path the dialog returned");
      const bool kept = Cut254(parts.base + ".txt") == dialog.title;
      if (bool(state.keptDefaultName) != kept) Fail("keptDefaultName does not say whether the name was kept");
    }
  }
  return 0;
}
