// The host library (host-library/): plays the host's side of
// the export-module interface that host/ declares from the module's side.
//
// One `Host` owns an ExportRecord and an AboutRecord, the data word the module
// keeps its state in, the handle suite, the descriptor suites and the image
// that advanceState serves. It calls the module's PluginMain one selector at a
// time on the calling thread, as the real host does.
//
// Every callback the module makes is appended to the host's call log, so tests
// can assert call sequences. Callbacks are plain C functions; they find their
// Host through a thread-local "current host" set for the duration of each
// PluginMain call (the interface gives callbacks no context pointer). A
// callback made while no host is current answers with a failure (null handle,
// an error code) and does nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/PIExport.h"
#include "win32/Win32Api.h"

namespace gmhost {

// Codes the host's callbacks return besides those of host/PIExport.h.
enum : int16_t {
  kParamErr = -50,          // a callback got a token, handle or pointer it cannot use
  kIoErr = -36,             // advanceState: the image could not be read
  kCoercionFailed = -1700,  // a descriptor value read as a type it does not have
};

// Four-character type codes of descriptor values.
inline constexpr DescType kTypeInteger = FourCC('l', 'o', 'n', 'g');
inline constexpr DescType kTypeFloat = FourCC('d', 'o', 'u', 'b');
inline constexpr DescType kTypeUnitFloat = FourCC('U', 'n', 't', 'F');
inline constexpr DescType kTypeBoolean = FourCC('b', 'o', 'o', 'l');
inline constexpr DescType kTypeText = FourCC('T', 'E', 'X', 'T');
inline constexpr DescType kTypeAlias = FourCC('a', 'l', 'i', 's');
inline constexpr DescType kTypePath = FourCC('P', 't', 'h', ' ');
inline constexpr DescType kTypeEnumerated = FourCC('e', 'n', 'u', 'm');
inline constexpr DescType kTypeClass = FourCC('t', 'y', 'p', 'e');
inline constexpr DescType kTypeGlobalClass = FourCC('G', 'l', 'b', 'C');
inline constexpr DescType kTypeReference = FourCC('o', 'b', 'j', ' ');
inline constexpr DescType kTypeObject = FourCC('O', 'b', 'j', 'c');
inline constexpr DescType kTypeGlobalObject = FourCC('G', 'l', 'b', 'O');

// The signature the stand-in puts in hostSig.
inline constexpr OSType kStandInHostSignature = FourCC('G', 'M', 'H', 'S');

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
  // Returns false when the image cannot be read (the host then fails the band
  // with kIoErr).
  virtual bool ReadRow(int32_t row, uint8_t* out) = 0;
  // A message for the last failed ReadRow.
  virtual std::string Error() const { return {}; }
};

// An image held whole in memory, planes interleaved, rows packed. Throws
// std::invalid_argument when the sample count does not match the size.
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

// One callback the module made. Names are the record's field names
// ("abortProc", "progressProc", "advanceState", "newProc", "getAliasProc", ...).
// Arguments, by callback:
//   abortProc: none; result is the answer (0 or 1)
//   progressProc: done, total
//   advanceState: top, left, bottom, right, loPlane, hiPlane; result the code
//   handle callbacks: the handle's serial (1, 2, ... in order of creation;
//     -1 for a handle this host never made, 0 for null), then the scalar
//     arguments (newProc: size; lockProc: moveHigh; setSizeProc: size);
//     newProc's result is the new serial (0 on failure)
//   descriptor callbacks: the token's serial (1, 2, ...; -1 unknown), then the
//     key and scalar values (openReadDescriptorProc: the descriptor handle's
//     serial, then the keys of the array; getKeyProc: result 1 and the key in
//     args[1] when a key came back); result is the returned code
struct CallRecord {
  std::string name;
  std::vector<int64_t> args;
  int64_t result = 0;
};

// ---- Configuration ---------------------------------------------------------------

// Fault counters count the callback's calls over the host's life (or since
// ResetFaultCounters); 0 disarms.
struct HandleSuiteConfig {
  bool present = true;  // false: handleProcs is null
  int16_t version = 1;
  uint16_t count = 8;          // callbacks past this count are null
  bool nullSetSize = false;    // setSizeProc null
  int failNewAt = 0;           // the n-th newProc call returns null
  int failLockAt = 0;          // the n-th lockProc call returns null
  bool negativeSizes = false;  // getSizeProc reports -1 for every handle
};

struct DescriptorSuiteConfig {
  bool present = true;  // false: descriptorParameters is null
  int16_t parametersVersion = 0;
  int16_t readVersion = 0, writeVersion = 0;
  uint16_t readCount = 18, writeCount = 16;
  int nullReadCallback = 0;   // 1..18: that read callback is null (0: none)
  int nullWriteCallback = 0;  // 1..16: that write callback is null (0: none)
  bool readSuitePresent = true, writeSuitePresent = true;
  bool failOpenRead = false;   // openReadDescriptorProc returns null
  bool failOpenWrite = false;  // openWriteDescriptorProc returns null
  // getKeyProc overwrites the entry of each key it returns in the module's
  // key array with 0, as a host may to mark what it has read; the array
  // must then stay valid until closeReadDescriptorProc.
  bool markFoundKeys = false;
  // What closeReadDescriptorProc returns. Unset: -1715 when a key of the
  // array given to openReadDescriptorProc was not in the descriptor, else 0.
  std::optional<int16_t> closeReadResult;
};

struct BandConfig {
  bool advanceStatePresent = true;
  int failAdvanceAtBand = 0;  // the n-th advanceState call fails without delivering
  int16_t failAdvanceCode = -1;
  int32_t strideExtra = 0;  // bytes of padding after each delivered row (filled 0xEE)
  // A faulty host, for a module's guards: the n-th advanceState call answers 0
  // with data null, or with rowBytes one less than a row (0: never).
  int nullDataAtBand = 0;
  int shortRowBytesAtBand = 0;
};

// ---- Descriptors ---------------------------------------------------------------

struct Descriptor;

// A value in a descriptor: its type and its bytes. Aliases and texts hold the
// handle's bytes exactly; numbers are stored little-endian (see the factories).
struct DescriptorValue {
  DescType type = 0;
  std::vector<uint8_t> bytes;

  static DescriptorValue Alias(const std::vector<uint8_t>& handleBytes);
  static DescriptorValue Alias(const std::string& handleBytes);
  static DescriptorValue Text(const std::string& text);
  static DescriptorValue Integer(int32_t value);
  static DescriptorValue Float(double value);
  static DescriptorValue UnitFloat(DescriptorUnitID unit, double value);
  static DescriptorValue Bool(bool value);
  static DescriptorValue Enumerated(DescType enumType, DescriptorEnumID value);
  static DescriptorValue Class(DescType classType);
  static DescriptorValue Object(DescType classType, const Descriptor& object);

  // The bytes as a string (aliases, texts).
  std::string String() const { return std::string(bytes.begin(), bytes.end()); }
  std::optional<int32_t> AsInteger() const;
  std::optional<double> AsFloat() const;  // floats, and integers widened
  std::optional<bool> AsBool() const;
  bool operator==(const DescriptorValue& other) const { return type == other.type && bytes == other.bytes; }
};

// A descriptor as the host stores it: keys in order, each with its value.
// A key appears at most once; putting it again replaces its value in place.
struct Descriptor {
  std::vector<std::pair<DescriptorKeyID, DescriptorValue>> items;

  const DescriptorValue* Find(DescriptorKeyID key) const;
  void Put(DescriptorKeyID key, DescriptorValue value);
  bool operator==(const Descriptor& other) const { return items == other.items; }

  // The flat form a descriptor handle holds; Parse gives nullopt for bytes
  // that are not a well-formed descriptor.
  std::vector<uint8_t> Flatten() const;
  static std::optional<Descriptor> Parse(const uint8_t* bytes, size_t size);
};

// ---- The host ----------------------------------------------------------------------

class Host {
 public:
  explicit Host(PluginMainProc entry);
  ~Host();  // disposes every handle still live (the module's state among them)
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host whose PluginMain call is running on this thread, or null.
  static Host* Current();

  // Configuration; applied to the suites at every Call.
  HandleSuiteConfig& Handles();
  DescriptorSuiteConfig& Descriptors();
  BandConfig& Bands();
  void ResetFaultCounters();

  // The document: mode, image and document name (a length-prefixed string in
  // filename, cut to 255 bytes). Throws std::invalid_argument for a null image
  // or one whose rows, columns or planes do not fit the record (0..32767).
  void SetDocument(int16_t imageMode, std::shared_ptr<ImageSource> image, const std::string& documentName);
  void SetLuts(const uint8_t red[256], const uint8_t green[256], const uint8_t blue[256]);
  void SetMaxData(int32_t bytes);  // default 16 MiB
  // Puts the per-export fields back as the host sets them when the user picks
  // the command: maxData, filename (the document name), theRect, planes,
  // data, rowBytes, dirty (TRUE). RunExport does this first.
  void ResetRecord();

  // Scripted callbacks: abortProc answers TRUE from its n-th question after
  // this call on (0: never), unless `abortHook` is set, which then answers.
  // Progress reports also go to `progressHook`, and each band request to
  // `advanceHook` before the band is served.
  void AbortAt(int n);
  std::function<bool()> abortHook;
  std::function<void(int32_t done, int32_t total)> progressHook;
  std::function<void()> advanceHook;

  // Actions. SetPlayback puts a new descriptor handle holding `descriptor`
  // (none when null) into descriptorParameters.descriptor, disposing the one
  // there, and sets playInfo (1: the host asks for the dialog). After a finish
  // the handle the module returned stays in the record, so setting only
  // SetPlayInfo replays exactly what was recorded.
  void SetPlayback(const Descriptor* descriptor, int16_t playInfo);
  void SetPlayInfo(int16_t playInfo);
  void SetRecordInfo(int16_t recordInfo);
  bool HasRecordedDescriptor() const;            // the last finish returned a descriptor
  const Descriptor& RecordedDescriptor() const;  // what the module wrote at the last finish (empty: none)
  int16_t RecordInfo() const;
  int16_t PlayInfo() const;

  // One call of PluginMain with this selector; returns the result word.
  // The result word is set to `initialResult` before the call. The band the
  // host delivered is released when the call returns.
  int16_t Call(int16_t selector, int16_t initialResult = 0);
  int16_t About();
  // ResetRecord, prepare, start, continue while theRect is non-empty (at most
  // `maxContinues` times), then finish. A failed prepare ends the run; finish
  // follows a failed start or continue too. Returns the first non-zero
  // result, or 0 (exportBadParameters, with LastError set, when the module
  // kept asking for data past maxContinues).
  int16_t RunExport(int maxContinues = 1000);

  ExportRecord& Record();
  AboutRecord& About_Record();
  PIDescriptorParameters& DescriptorParameters();
  intptr_t DataWord() const;
  intptr_t HostWindow() const;           // the hwnd the records carry
  const std::string& LastError() const;  // the host's last complaint, for messages

  // What the module said and did.
  const std::vector<CallRecord>& Log() const;
  void ClearLog();
  void SetLogging(bool on);     // default on; off keeps long exports lean
  int32_t BandsServed() const;  // bands delivered successfully

  // The host's memory: live counts for leak checks, and access for tests.
  size_t LiveHandles() const;            // made by the host suite and not disposed
  size_t LiveDescriptorHandles() const;  // of those, the descriptor handles
  size_t LiveDescriptorTokens() const;   // read and write tokens not closed
  bool IsLiveHandle(Handle h) const;
  std::vector<uint8_t> HandleBytes(Handle h) const;     // empty for an unknown handle
  Handle NewHandle(const std::vector<uint8_t>& bytes);  // a host handle, for tests
  void DisposeHandle(Handle h);

 public:
  struct Impl;  // the library's inner state; its callbacks reach it

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- A loaded module ------------------------------------------------------------------

// A module file loaded into this process (LoadLibraryA: on Linux the Win32
// stand-in's, which also registers the module's resources for FindResourceA).
class LoadedModule {
 public:
  // Loads `path`; on failure returns null and sets `error` to a clear message.
  static std::unique_ptr<LoadedModule> Load(const std::string& path, std::string& error,
                                            const std::string& entryName = "PluginMain");
  ~LoadedModule();  // FreeLibrary
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  PluginMainProc Entry() const { return entry_; }
  HMODULE NativeHandle() const { return handle_; }
  const std::string& Path() const { return path_; }

 private:
  LoadedModule() = default;
  HMODULE handle_ = nullptr;
  PluginMainProc entry_ = nullptr;
  std::string path_;
};

// ---- The UI provider -------------------------------------------------------------------------

// What the module showed, and scripted answers. Install one per process with
// UiScript::Install(); the module's MessageBoxA and GetSaveFileNameA reach it.
struct MessageBoxCall {
  intptr_t owner = 0;
  std::string text;  // as the module passed it (Windows-1252)
  std::string caption;
  bool captionNull = true;
  bool textNull = false;
  uint32_t style = 0;
};

// A snapshot of the OPENFILENAMEA record the module handed the save dialog.
struct SaveDialogCall {
  uint32_t structSize = 0;
  intptr_t owner = 0;
  intptr_t instance = 0;
  bool filterNull = true;
  std::string filter;  // raw bytes up to and including the closing double NUL
  bool customFilterNull = true;
  uint32_t nMaxCustFilter = 0, nFilterIndex = 0;
  bool fileNull = true;
  std::string fileBox;            // lpstrFile's content on entry (a C string, at most nMaxFile)
  bool fileBoxTerminated = true;  // a NUL within the first nMaxFile bytes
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
// typed `typed` into the file box (empty: kept what the box showed).
struct SaveDialogAnswer {
  bool cancel = false;
  std::string typed;

  static SaveDialogAnswer Cancel() { return {true, {}}; }
  static SaveDialogAnswer Keep() { return {false, {}}; }
  static SaveDialogAnswer Type(std::string name) { return {false, std::move(name)}; }
};

// The process-wide scripted UI. Install() makes it the provider that every
// copy of the Win32 stand-in in this process finds (Linux; the executable
// must export its symbols: ENABLE_EXPORTS); on Windows the real dialogs run
// and this records nothing.
class UiScript {
 public:
  static UiScript& Install();
  static void Uninstall();
  void Reset();  // forgets records, answers and hooks

  std::vector<MessageBoxCall> messageBoxes;
  std::vector<SaveDialogCall> saveDialogs;
  std::vector<SaveDialogAnswer> answers;  // consumed in order; none left: cancel
  // When set, replaces the scripted dialog (a terminal dialog, say). Same
  // contract as GetSaveFileNameA. The call is recorded first all the same.
  std::function<int(OPENFILENAMEA* ofn)> dialogHook;
  // When set, answers message boxes (default: IDOK).
  std::function<int(const MessageBoxCall&)> messageBoxHook;

 private:
  UiScript() = default;
};

// Records what the module put in `ofn` (bounded reads; null fields noted).
SaveDialogCall SnapshotSaveDialog(const OPENFILENAMEA& ofn);

// The scripted dialog's answer applied to a record, as the real dialog fills
// it. Returns non-zero when confirmed, 0 when cancelled or when the result
// does not fit. The name is the typed text, or the file box's content when
// nothing was typed (an empty name cannot be confirmed). The default
// extension is added when the file name has no "." of its own. A name that
// carries no folder, or a relative one, goes into the initial folder (the
// current directory when there is none); a name starting with a separator
// or a drive is taken as it is. The full path goes to lpstrFile (nMaxFile
// bytes with its NUL) and the file name to lpstrFileTitle (nMaxFileTitle);
// nFileOffset and nFileExtension are set. When the path does not fit, the
// first two bytes of lpstrFile receive the size needed, as Windows does, and
// the result is 0.
int ApplySaveDialogAnswer(OPENFILENAMEA* ofn, const SaveDialogAnswer& answer);

}  // namespace gmhost
