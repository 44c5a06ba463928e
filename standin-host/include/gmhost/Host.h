// The stand-in host: plays the host's side of the export-module interface.
//
// One `Host` owns an ExportRecord and an AboutRecord, the data word the module
// keeps its state in, the handle suite, the descriptor suites and the image
// that advanceState serves. It calls the module's PluginMain one selector at a
// time on the calling thread, as the real host does.
//
// Every callback the module makes is appended to the host's call log, so tests
// can assert call sequences. Callbacks are plain C functions; they find their
// Host through a thread-local "current host" set for the duration of each
// PluginMain call (the interface gives callbacks no context pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/PIExport.h"
#include "win32/Win32Api.h"

namespace gmhost {

// ---- Images -----------------------------------------------------------------

// An image the host holds, read row by row. Rows are asked for in increasing
// order in a normal export, but any order must work (a source may re-decode).
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual int32_t Rows() const = 0;
  virtual int32_t Columns() const = 0;
  virtual int32_t Planes() const = 0;  // interleaved 8-bit samples per pixel
  // Writes row `row` (Columns() * Planes() bytes, planes interleaved) to `out`.
  // Returns false when the image cannot be read (the host then fails the band).
  virtual bool ReadRow(int32_t row, uint8_t* out) = 0;
  // A message for the last failed ReadRow.
  virtual std::string Error() const { return {}; }
};

// An image held whole in memory, planes interleaved, rows packed.
class MemoryImage final : public ImageSource {
 public:
  MemoryImage(int32_t rows, int32_t columns, int32_t planes, std::vector<uint8_t> samples);
  int32_t Rows() const override { return rows_; }
  int32_t Columns() const override { return columns_; }
  int32_t Planes() const override { return planes_; }
  bool ReadRow(int32_t row, uint8_t* out) override;
  const std::vector<uint8_t>& Samples() const { return samples_; }

 private:
  int32_t rows_, columns_, planes_;
  std::vector<uint8_t> samples_;
};

// ---- Call log -----------------------------------------------------------------

struct CallRecord {
  std::string name;            // "abortProc", "progressProc", "advanceState", "newProc", ...
  std::vector<int64_t> args;   // the scalar arguments, in order (rects as four values)
};

// ---- Configuration ---------------------------------------------------------------

struct HandleSuiteConfig {
  bool present = true;          // false: handleProcs is null
  int16_t version = 1;
  uint16_t count = 10;
  bool nullSetSize = false;     // setSizeProc null
  int failNewAt = 0;            // the n-th newProc call returns null (0: never)
  int failLockAt = 0;           // the n-th lockProc call returns null (0: never)
  bool negativeSizes = false;   // getSizeProc reports -1 for every handle
};

struct DescriptorSuiteConfig {
  bool present = true;          // false: descriptorParameters is null
  int16_t parametersVersion = 0;
  int16_t readVersion = 0, writeVersion = 0;
  uint16_t readCount = 18, writeCount = 16;
  int nullReadCallback = 0;     // 1..18: that read callback is null (0: none)
  int nullWriteCallback = 0;    // 1..16: that write callback is null (0: none)
  bool readSuitePresent = true, writeSuitePresent = true;
  bool failOpenRead = false;    // openReadDescriptorProc returns null
  bool failOpenWrite = false;   // openWriteDescriptorProc returns null
  int16_t closeReadResult = 0;  // what closeReadDescriptorProc returns (0, -1715, -1, ...)
};

struct BandConfig {
  bool advanceStatePresent = true;
  int failAdvanceAtBand = 0;    // the n-th advanceState call fails (0: never)
  int16_t failAdvanceCode = -1;
  int32_t strideExtra = 0;      // bytes of padding after each delivered row
};

// A value in a descriptor: at least aliases; other types are kept opaque.
struct DescriptorValue {
  DescType type = 0;             // 'alis' for aliases
  std::vector<uint8_t> bytes;    // an alias's handle bytes, exactly
};

// A descriptor as the host stores it: keys in order, each with its value.
struct Descriptor {
  std::vector<std::pair<DescriptorKeyID, DescriptorValue>> items;
};

// ---- The host ----------------------------------------------------------------------

class Host {
 public:
  explicit Host(PluginMainProc entry);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Configuration; set before the calls it should affect.
  HandleSuiteConfig& Handles();
  DescriptorSuiteConfig& Descriptors();
  BandConfig& Bands();

  // The document: mode, image and document name (a Pascal string in filename).
  void SetDocument(int16_t imageMode, std::shared_ptr<ImageSource> image, const std::string& documentName);
  void SetLuts(const uint8_t red[256], const uint8_t green[256], const uint8_t blue[256]);
  void SetMaxData(int32_t bytes);

  // Scripted callbacks: abortProc answers TRUE at its n-th question (0: never),
  // or whatever `abortHook` says when set; progress reports go to `progressHook`.
  void AbortAt(int n);
  std::function<bool()> abortHook;
  std::function<void(int32_t done, int32_t total)> progressHook;

  // Actions: the descriptor handed to the module at start (replay) and the one
  // it hands back at finish (record). playInfo 1 asks for the dialog.
  void SetPlayback(const Descriptor* descriptor, int16_t playInfo);
  bool HasRecordedDescriptor() const;
  Descriptor RecordedDescriptor() const;   // what the module wrote at finish
  int16_t RecordInfo() const;

  // One call of PluginMain with this selector; returns the result word.
  // The result word is set to `initialResult` before the call.
  int16_t Call(int16_t selector, int16_t initialResult = 0);
  int16_t About();
  // prepare, start, continue while theRect is non-empty (at most `maxContinues`),
  // then finish. Returns the first non-zero result, or 0.
  int16_t RunExport(int maxContinues = 1000);

  ExportRecord& Record();
  AboutRecord& About_Record();
  intptr_t DataWord() const;
  intptr_t HostWindow() const;  // the hwnd the records carry

  // What the module said and did.
  const std::vector<CallRecord>& Log() const;
  void ClearLog();
  size_t LiveHandles() const;   // handles made by the host suite and not disposed
  int32_t BandsServed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- A loaded module ------------------------------------------------------------------

// A module file loaded into this process (dlopen, or LoadLibraryA on Windows).
class LoadedModule {
 public:
  // Loads `path`; on failure returns null and sets `error` to a clear message.
  static std::unique_ptr<LoadedModule> Load(const std::string& path, std::string& error,
                                            const std::string& entryName = "PluginMain");
  ~LoadedModule();
  PluginMainProc Entry() const { return entry_; }
  void* NativeHandle() const { return handle_; }
  const std::string& Path() const { return path_; }

 private:
  LoadedModule() = default;
  void* handle_ = nullptr;
  PluginMainProc entry_ = nullptr;
  std::string path_;
};

// ---- The UI provider -------------------------------------------------------------------------

// What the module showed, and scripted answers. Install one per process with
// UiScript::Install(); the module's MessageBoxA and GetSaveFileNameA reach it.
struct MessageBoxCall {
  intptr_t owner;
  std::string text;      // as the module passed it (Windows-1252)
  std::string caption;
  bool captionNull;
  uint32_t style;
};

// A snapshot of the OPENFILENAMEA record the module handed the save dialog.
struct SaveDialogCall {
  uint32_t structSize = 0;
  intptr_t owner = 0;
  intptr_t instance = 0;
  std::string filter;          // raw bytes up to and including the closing double NUL
  bool customFilterNull = true;
  uint32_t nMaxCustFilter = 0, nFilterIndex = 0;
  std::string fileBox;         // lpstrFile's content on entry (a C string)
  uint32_t nMaxFile = 0;
  bool fileTitleBuffer = false;
  uint32_t nMaxFileTitle = 0;
  bool initialDirNull = true;
  std::string initialDir;
  bool titleNull = true;
  std::string title;
  uint32_t flags = 0;
  uint16_t nFileOffset = 0, nFileExtension = 0;
  bool defExtNull = true;
  std::string defExt;
  intptr_t custData = 0;
  bool hookNull = true, templateNull = true;
};

// How the scripted dialog answers. `cancel`: returns 0. Otherwise the user
// typed `typed` into the file box (empty: kept what the box showed); the
// dialog adds the default extension when the name has none, puts the name in
// the initial folder unless it carries a folder of its own, and writes the
// full path and the file title back within nMaxFile and nMaxFileTitle.
struct SaveDialogAnswer {
  bool cancel = false;
  std::string typed;
};

// The process-wide scripted UI. Install() makes it the provider that every
// copy of the Win32 stand-in in this process finds (Linux); on Windows the
// real dialogs are used and this records nothing.
class UiScript {
 public:
  static UiScript& Install();
  static void Uninstall();
  void Reset();

  std::vector<MessageBoxCall> messageBoxes;
  std::vector<SaveDialogCall> saveDialogs;
  std::vector<SaveDialogAnswer> answers;  // consumed in order; none left: cancel
  // When set, replaces the scripted dialog (a terminal dialog, say). Same
  // contract as GetSaveFileNameA.
  std::function<int(OPENFILENAMEA* ofn)> dialogHook;
  // When set, answers message boxes (default: IDOK).
  std::function<int(const MessageBoxCall&)> messageBoxHook;
};

// The scripted dialog's answer applied to a record, as the real dialog fills
// it. Returns non-zero when confirmed. Exposed for the terminal dialog.
int ApplySaveDialogAnswer(OPENFILENAMEA* ofn, const SaveDialogAnswer& answer);

}  // namespace gmhost
