// The host: its records, the module calls and the host's memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "HostImpl.h"

namespace gmhost {

namespace {

thread_local Host* currentHost = nullptr;
thread_local Host::Impl* currentImpl = nullptr;

// On Linux the owner window is only a token the UI provider receives; on
// Windows the real dialogs need a real window or none.
#if defined(_WIN32)
constexpr intptr_t kDefaultHostWindow = 0;
#else
constexpr intptr_t kDefaultHostWindow = 0x00010010;
#endif

constexpr Fixed kSeventyTwoDpi = Fixed(72) << 16;
constexpr uint8_t kFreshBlockFill = 0xA5;
constexpr int32_t kRecordLimit = 32767;

// Makes a host current for one PluginMain call; nested calls restore the outer one.
class CurrentHostScope {
 public:
  CurrentHostScope(Host* host, Host::Impl* impl) : savedHost_(currentHost), savedImpl_(currentImpl) {
    currentHost = host;
    currentImpl = impl;
  }
  ~CurrentHostScope() {
    currentHost = savedHost_;
    currentImpl = savedImpl_;
  }
  CurrentHostScope(const CurrentHostScope&) = delete;
  CurrentHostScope& operator=(const CurrentHostScope&) = delete;

 private:
  Host* savedHost_;
  Host::Impl* savedImpl_;
};

bool RectNonEmpty(const Rect& r) { return r.bottom > r.top && r.right > r.left; }

}  // namespace

Host::Impl* CurrentImpl() { return currentImpl; }

// ---- Host memory ----------------------------------------------------------

void Host::Impl::Note(const char* name, std::vector<int64_t> args, int64_t result) {
  if (logging) log.push_back(CallRecord{name, std::move(args), result});
}

Handle Host::Impl::MakeHandle(int32_t size, bool isDescriptor) {
  if (size < 0) return nullptr;
  auto entry = std::make_unique<HandleEntry>();
  entry->masterPointer = static_cast<Ptr>(std::malloc(size > 0 ? size_t(size) : 1));
  if (entry->masterPointer == nullptr) return nullptr;
  std::memset(entry->masterPointer, kFreshBlockFill, size > 0 ? size_t(size) : 1);
  entry->size = size;
  entry->serial = nextHandleSerial++;
  entry->isDescriptor = isDescriptor;
  Handle h = &entry->masterPointer;
  handles.emplace(h, std::move(entry));
  return h;
}

Handle Host::Impl::MakeHandle(const std::vector<uint8_t>& bytes, bool isDescriptor) {
  if (bytes.size() > size_t(INT32_MAX)) return nullptr;
  Handle h = MakeHandle(int32_t(bytes.size()), isDescriptor);
  if (h != nullptr && !bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

HandleEntry* Host::Impl::Find(Handle h) const {
  if (h == nullptr) return nullptr;
  auto it = handles.find(h);
  return it == handles.end() ? nullptr : it->second.get();
}

int64_t Host::Impl::SerialOf(Handle h) const {
  if (h == nullptr) return 0;
  const HandleEntry* entry = Find(h);
  return entry ? entry->serial : -1;
}

void Host::Impl::Free(Handle h) {
  auto it = handles.find(h);
  if (it == handles.end()) return;
  std::free(it->second->masterPointer);
  handles.erase(it);
}

OSErr Host::Impl::Resize(HandleEntry& entry, int32_t size) {
  if (size < 0) return kParamErr;
  auto* grown = static_cast<Ptr>(std::realloc(entry.masterPointer, size > 0 ? size_t(size) : 1));
  if (grown == nullptr) return memFullErr;
  if (size > entry.size) std::memset(grown + entry.size, kFreshBlockFill, size_t(size - entry.size));
  entry.masterPointer = grown;
  entry.size = size;
  return noErr;
}

// ---- Per-call setup ---------------------------------------------------------

namespace {

// Nulls callback `index` (1-based) of a suite whose callbacks follow `first`.
template <typename First>
void NullCallback(First* first, int index, int available) {
  static_assert(sizeof(First) == sizeof(void*), "callbacks are pointer-sized");
  if (index < 1 || index > available) return;
  auto* slots = reinterpret_cast<unsigned char*>(first);
  std::memset(slots + size_t(index - 1) * sizeof(void*), 0, sizeof(void*));
}

// Nulls every callback past `count`, as a shorter suite of an older host has none there.
template <typename First>
void NullPast(First* first, unsigned count, int available) {
  for (int i = int(count) + 1; i <= available; ++i) NullCallback(first, i, available);
}

}  // namespace

void Host::Impl::ApplyConfig() {
  FillHandleProcs(handleProcs);
  handleProcs.handleProcsVersion = handleConfig.version;
  handleProcs.numHandleProcs = int16_t(handleConfig.count);
  NullPast(&handleProcs.newProc, handleConfig.count, 8);
  if (handleConfig.nullSetSize) handleProcs.setSizeProc = nullptr;
  record.handleProcs = handleConfig.present ? &handleProcs : nullptr;

  FillReadDescriptorProcs(readProcs);
  readProcs.readDescriptorProcsVersion = descriptorConfig.readVersion;
  readProcs.numReadDescriptorProcs = int16_t(descriptorConfig.readCount);
  NullPast(&readProcs.openReadDescriptorProc, descriptorConfig.readCount, 18);
  NullCallback(&readProcs.openReadDescriptorProc, descriptorConfig.nullReadCallback, 18);

  FillWriteDescriptorProcs(writeProcs);
  writeProcs.writeDescriptorProcsVersion = descriptorConfig.writeVersion;
  writeProcs.numWriteDescriptorProcs = int16_t(descriptorConfig.writeCount);
  NullPast(&writeProcs.openWriteDescriptorProc, descriptorConfig.writeCount, 16);
  NullCallback(&writeProcs.openWriteDescriptorProc, descriptorConfig.nullWriteCallback, 16);

  descriptorParameters.descriptorParametersVersion = descriptorConfig.parametersVersion;
  descriptorParameters.readDescriptorProcs = descriptorConfig.readSuitePresent ? &readProcs : nullptr;
  descriptorParameters.writeDescriptorProcs = descriptorConfig.writeSuitePresent ? &writeProcs : nullptr;
  record.descriptorParameters = descriptorConfig.present ? &descriptorParameters : nullptr;

  record.abortProc = &HostAbortProc;
  record.progressProc = &HostProgressProc;
  record.advanceState = bandConfig.advanceStatePresent ? &HostAdvanceState : nullptr;
  record.platformData = &platform;
  about.platformData = &platform;
}

void Host::Impl::ReleaseBand() {
  band.reset();
  record.data = nullptr;
  record.rowBytes = 0;
}

// ---- Host -----------------------------------------------------------------------

Host::Host(PluginMainProc entry) : impl_(std::make_unique<Impl>()) {
  if (entry == nullptr) throw std::invalid_argument("the module has no entry point");
  Impl& h = *impl_;
  h.owner = this;
  h.moduleEntry = entry;
  h.platform.hwnd = kDefaultHostWindow;
  for (auto& lut : h.luts)
    for (int i = 0; i < 256; ++i) lut[i] = uint8_t(i);
  h.image = std::make_shared<MemoryImage>(0, 0, 1, std::vector<uint8_t>{});
  h.documentName = "Untitled";
  h.descriptorParameters.playInfo = plugInDialogDisplay;
  h.descriptorParameters.recordInfo = 0;

  ExportRecord& r = h.record;
  r.serialNumber = 0;
  r.depth = 8;
  r.imageHRes = kSeventyTwoDpi;
  r.imageVRes = kSeventyTwoDpi;
  r.hostSig = kStandInHostSignature;
  std::memcpy(r.redLUT, h.luts[0], 256);
  std::memcpy(r.greenLUT, h.luts[1], 256);
  std::memcpy(r.blueLUT, h.luts[2], 256);
  ResetRecord();
  h.ApplyConfig();
}

Host::~Host() {
  Impl& h = *impl_;
  h.ReleaseBand();
  for (auto& [handle, entry] : h.handles) std::free(entry->masterPointer);
  h.handles.clear();
}

Host* Host::Current() { return currentHost; }

HandleSuiteConfig& Host::Handles() { return impl_->handleConfig; }
DescriptorSuiteConfig& Host::Descriptors() { return impl_->descriptorConfig; }
BandConfig& Host::Bands() { return impl_->bandConfig; }

void Host::ResetFaultCounters() {
  impl_->newCalls = 0;
  impl_->lockCalls = 0;
  impl_->advanceCalls = 0;
}

void Host::SetDocument(int16_t imageMode, std::shared_ptr<ImageSource> image, const std::string& documentName) {
  if (!image) throw std::invalid_argument("the document has no image");
  auto fits = [](int32_t n) { return n >= 0 && n <= kRecordLimit; };
  if (!fits(image->Rows()) || !fits(image->Columns()) || !fits(image->Planes()))
    throw std::invalid_argument("the image is too large for the export record (" + std::to_string(image->Rows()) +
                                " rows, " + std::to_string(image->Columns()) + " columns, " +
                                std::to_string(image->Planes()) + " planes; at most 32767 each)");
  impl_->imageMode = imageMode;
  impl_->image = std::move(image);
  impl_->documentName = documentName;
  ResetRecord();
}

void Host::SetLuts(const uint8_t red[256], const uint8_t green[256], const uint8_t blue[256]) {
  std::memcpy(impl_->record.redLUT, red, 256);
  std::memcpy(impl_->record.greenLUT, green, 256);
  std::memcpy(impl_->record.blueLUT, blue, 256);
}

void Host::SetMaxData(int32_t bytes) {
  impl_->maxData = bytes;
  impl_->record.maxData = bytes;
}

void Host::ResetRecord() {
  Impl& h = *impl_;
  ExportRecord& r = h.record;
  h.ReleaseBand();
  r.maxData = h.maxData;
  r.imageMode = h.imageMode;
  r.imageSize.v = int16_t(h.image->Rows());
  r.imageSize.h = int16_t(h.image->Columns());
  r.planes = int16_t(h.image->Planes());
  r.theRect = Rect{0, 0, 0, 0};
  r.loPlane = 0;
  r.hiPlane = 0;
  std::memset(r.filename, 0, sizeof r.filename);
  size_t length = std::min<size_t>(h.documentName.size(), 255);
  r.filename[0] = uint8_t(length);
  std::memcpy(r.filename + 1, h.documentName.data(), length);
  r.dirty = TRUE;
}

void Host::AbortAt(int n) {
  impl_->abortAt = n;
  impl_->abortQuestions = 0;
}

void Host::SetPlayback(const Descriptor* descriptor, int16_t playInfo) {
  Impl& h = *impl_;
  Handle old = h.descriptorParameters.descriptor;
  if (old != nullptr) h.Free(old);
  h.descriptorParameters.descriptor = descriptor ? h.MakeHandle(descriptor->Flatten(), true) : nullptr;
  h.descriptorParameters.playInfo = playInfo;
}

void Host::SetPlayInfo(int16_t playInfo) { impl_->descriptorParameters.playInfo = playInfo; }
void Host::SetRecordInfo(int16_t recordInfo) { impl_->descriptorParameters.recordInfo = recordInfo; }
bool Host::HasRecordedDescriptor() const { return impl_->recorded.has_value(); }
const Descriptor& Host::RecordedDescriptor() const {
  static const Descriptor kNone;
  return impl_->recorded ? *impl_->recorded : kNone;
}
int16_t Host::RecordInfo() const { return impl_->descriptorParameters.recordInfo; }
int16_t Host::PlayInfo() const { return impl_->descriptorParameters.playInfo; }

int16_t Host::Call(int16_t selector, int16_t initialResult) {
  Impl& h = *impl_;
  h.ApplyConfig();
  const int64_t descriptorBefore = h.SerialOf(h.descriptorParameters.descriptor);
  int16_t result = initialResult;
  {
    CurrentHostScope scope(this, &h);
    void* record = selector == exportSelectorAbout ? static_cast<void*>(&h.about) : static_cast<void*>(&h.record);
    h.moduleEntry(selector, record, &h.dataWord, &result);
  }
  h.ReleaseBand();
  if (selector == exportSelectorFinish) {
    Handle written = h.descriptorParameters.descriptor;
    h.recorded.reset();
    if (written != nullptr && h.SerialOf(written) != descriptorBefore) {
      const HandleEntry* entry = h.Find(written);
      if (entry == nullptr) {
        h.lastError = "finish left a descriptor handle this host did not make";
      } else if (auto parsed =
                     Descriptor::Parse(reinterpret_cast<const uint8_t*>(entry->masterPointer), size_t(entry->size))) {
        h.recorded = std::move(*parsed);
      } else {
        h.lastError = "finish left a descriptor handle whose contents are not a descriptor";
      }
    }
  }
  return result;
}

int16_t Host::About() { return Call(exportSelectorAbout); }

int16_t Host::RunExport(int maxContinues) {
  ResetRecord();
  int16_t first = Call(exportSelectorPrepare);
  if (first != noErr) return first;
  first = Call(exportSelectorStart);
  if (first == noErr) {
    for (int continues = 0; RectNonEmpty(impl_->record.theRect); ++continues) {
      if (continues >= maxContinues) {
        impl_->lastError = "the module kept requesting data after " + std::to_string(maxContinues) +
                           " continue calls; the export was stopped";
        first = exportBadParameters;
        break;
      }
      first = Call(exportSelectorContinue);
      if (first != noErr) break;
    }
  }
  int16_t finished = Call(exportSelectorFinish);
  return first != noErr ? first : finished;
}

ExportRecord& Host::Record() { return impl_->record; }
AboutRecord& Host::About_Record() { return impl_->about; }
PIDescriptorParameters& Host::DescriptorParameters() { return impl_->descriptorParameters; }
intptr_t Host::DataWord() const { return impl_->dataWord; }
intptr_t Host::HostWindow() const { return impl_->platform.hwnd; }
const std::string& Host::LastError() const { return impl_->lastError; }

const std::vector<CallRecord>& Host::Log() const { return impl_->log; }
void Host::ClearLog() { impl_->log.clear(); }
void Host::SetLogging(bool on) { impl_->logging = on; }
int32_t Host::BandsServed() const { return impl_->bandsServed; }

size_t Host::LiveHandles() const { return impl_->handles.size(); }

size_t Host::LiveDescriptorHandles() const {
  return size_t(std::count_if(impl_->handles.begin(), impl_->handles.end(),
                              [](const auto& item) { return item.second->isDescriptor; }));
}

size_t Host::LiveDescriptorTokens() const { return impl_->readTokens.size() + impl_->writeTokens.size(); }
bool Host::IsLiveHandle(Handle h) const { return impl_->Find(h) != nullptr; }

std::vector<uint8_t> Host::HandleBytes(Handle h) const {
  const HandleEntry* entry = impl_->Find(h);
  if (entry == nullptr) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry->masterPointer);
  return std::vector<uint8_t>(bytes, bytes + entry->size);
}

Handle Host::NewHandle(const std::vector<uint8_t>& bytes) { return impl_->MakeHandle(bytes, false); }
void Host::DisposeHandle(Handle h) { impl_->Free(h); }

// ---- Images -------------------------------------------------------------------------

MemoryImage::MemoryImage(int32_t rows, int32_t columns, int32_t planes, std::vector<uint8_t> samples)
    : rows_(rows), columns_(columns), planes_(planes), samples_(std::move(samples)) {
  if (rows < 0 || columns < 0 || planes < 0) throw std::invalid_argument("negative image size");
  if (uint64_t(rows) * uint64_t(columns) * uint64_t(planes) != samples_.size())
    throw std::invalid_argument("the samples do not match the image size");
}

bool MemoryImage::ReadRow(int32_t row, uint8_t* out) {
  if (row < 0 || row >= rows_) return false;
  const size_t rowBytes = size_t(columns_) * size_t(planes_);
  if (rowBytes > 0) std::memcpy(out, samples_.data() + size_t(row) * rowBytes, rowBytes);
  return true;
}

}  // namespace gmhost
