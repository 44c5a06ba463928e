/*
 * Implements the host side of the tests through process-wide hooks: static callbacks that reach
 * the current suite, a provider slot for dialogs, and moduleInstance for string lookup. Each
 * fixture installs itself when constructed and withdraws when destroyed, so its lifetime must span
 * the calls under test. The message box and string table fixtures save the previous value and
 * restore it, so nested ones must end in reverse order. Off Windows, strings are packed into a
 * binary resource image before being registered.
 */
#include "SpineFixtures.h"

#include <cstring>

#include "plugin/Handlers.h"

#if !defined(_WIN32)
// The slot through which the Win32 stand-in finds this process's UI provider.
extern "C" {
__attribute__((visibility("default"))) Win32UiProvider* GlyphmillUiProviderSlot = nullptr;
}
#endif

namespace spine_test {

// ---- FakeHandleSuite ----------------------------------------------------------

FakeHandleSuite* FakeHandleSuite::current_ = nullptr;

FakeHandleSuite::FakeHandleSuite() {
  procs.handleProcsVersion = 1;
  procs.numHandleProcs = 10;
  procs.newProc = &New;
  procs.disposeProc = &Dispose;
  procs.getSizeProc = &GetSize;
  procs.setSizeProc = &SetSize;
  procs.lockProc = &Lock;
  procs.unlockProc = &Unlock;
  current_ = this;
}

// Frees the master pointers of handles never disposed; the map then frees their blocks. The check
// keeps an older suite's end from disconnecting a newer one.
FakeHandleSuite::~FakeHandleSuite() {
  for (auto& entry : blocks_) delete entry.first;
  if (current_ == this) current_ = nullptr;
}

Handle GM_CDECL FakeHandleSuite::New(int32_t size) {
  FakeHandleSuite& suite = *current_;
  ++suite.newCalls;
  auto block = std::make_unique<std::vector<char>>(size_t(size), '\x5A');  // not zero: hosts need not clear
  // The master pointer stays valid after the move below, because only the unique_ptr moves and the
  // vector's storage stays put.
  Handle handle = new Ptr(block->data());
  suite.blocks_[handle] = std::move(block);
  return handle;
}

void GM_CDECL FakeHandleSuite::Dispose(Handle h) {
  FakeHandleSuite& suite = *current_;
  ++suite.disposeCalls;
  // An unknown or already disposed handle is counted but not deleted, so a double dispose shows in
  // disposeCalls without corrupting the heap.
  if (suite.blocks_.erase(h) != 0) delete h;
}

int32_t GM_CDECL FakeHandleSuite::GetSize(Handle h) {
  ++current_->sizeCalls;
  auto found = current_->blocks_.find(h);
  return found == current_->blocks_.end() ? 0 : int32_t(found->second->size());
}

OSErr GM_CDECL FakeHandleSuite::SetSize(Handle, int32_t) { return -1; }

Ptr GM_CDECL FakeHandleSuite::Lock(Handle h, Boolean moveHigh) {
  FakeHandleSuite& suite = *current_;
  ++suite.lockCalls;
  suite.lockMoveHigh.push_back(moveHigh);
  // Tested after counting and recording, so the failed call shows too. With failLockAt = 2, the
  // second call returns null and the third works again.
  if (suite.failLockAt != 0 && suite.lockCalls == suite.failLockAt) return nullptr;
  return suite.Owns(h) ? *h : nullptr;
}

void GM_CDECL FakeHandleSuite::Unlock(Handle) { ++current_->unlockCalls; }

// ---- MessageBoxCapture -------------------------------------------------------------

#if defined(_WIN32)

struct MessageBoxCapture::Provider {};

MessageBoxCapture::MessageBoxCapture() = default;
MessageBoxCapture::~MessageBoxCapture() = default;

TestStringTable::TestStringTable(const std::map<uint32_t, std::string>&)
    : instance_(reinterpret_cast<HINSTANCE>(uintptr_t(0x7e570000))), previousModuleInstance_(moduleInstance) {}

TestStringTable::~TestStringTable() = default;

#else

struct MessageBoxCapture::Provider {
  Win32UiProvider provider{};
  Win32UiProvider* previous = nullptr;
};

namespace {

int CaptureMessageBox(void* context, HWND owner, const char* text, const char* caption, UINT type) {
  auto& boxes = static_cast<MessageBoxCapture*>(context)->boxes;
  // captionNull keeps a null caption distinct from an empty one, since both are stored as "".
  boxes.push_back({owner, text != nullptr ? text : "", caption == nullptr, caption != nullptr ? caption : "", type});
  return IDOK;
}

BOOL RefuseSaveDialog(void*, OPENFILENAMEA*) { return 0; }

}  // namespace

MessageBoxCapture::MessageBoxCapture() : provider_(std::make_unique<Provider>()) {
  provider_->provider.version = kWin32UiProviderVersion;
  provider_->provider.context = this;
  provider_->provider.messageBox = &CaptureMessageBox;
  provider_->provider.getSaveFileName = &RefuseSaveDialog;
  provider_->previous = GlyphmillUiProviderSlot;
  GlyphmillUiProviderSlot = &provider_->provider;
}

// Runs before provider_ is freed, so the slot never points at a dead provider.
MessageBoxCapture::~MessageBoxCapture() { GlyphmillUiProviderSlot = provider_->previous; }

// ---- TestStringTable ------------------------------------------------------------------

namespace {

void PutU32(std::vector<unsigned char>& out, size_t at, uint32_t value) {
  // Lowest byte first: 0x0409 becomes 09 04 00 00. The four bytes must already exist in the
  // vector.
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// A resource image of string-table entries only (std::map keeps ids sorted).
std::vector<unsigned char> BuildStringImage(const std::map<uint32_t, std::string>& strings) {
  const size_t headerSize = sizeof(ResourceImageHeader);
  const size_t entriesSize = strings.size() * sizeof(ResourceImageEntry);
  std::vector<unsigned char> image(headerSize + entriesSize);
  std::memcpy(image.data(), "GMRS", 4);
  PutU32(image, 4, 1);
  PutU32(image, 8, uint32_t(strings.size()));
  size_t entry = headerSize;
  for (const auto& [id, text] : strings) {
    PutU32(image, entry + 0, 0);
    PutU32(image, entry + 4, RT_STRING_ID);
    PutU32(image, entry + 8, id);
    PutU32(image, entry + 12, LANG_ENGLISH_US);
    // The text's offset, read before the text is appended. For "ab" and "cde", the second offset
    // is the first plus 2.
    PutU32(image, entry + 16, uint32_t(image.size()));
    PutU32(image, entry + 20, uint32_t(text.size()));
    // May reallocate the image, which is why entry is an index and not a pointer.
    image.insert(image.end(), text.begin(), text.end());
    entry += sizeof(ResourceImageEntry);
  }
  return image;
}

}  // namespace

TestStringTable::TestStringTable(const std::map<uint32_t, std::string>& strings)
    : instance_(reinterpret_cast<HINSTANCE>(uintptr_t(0x7e570000))),
      previousModuleInstance_(moduleInstance),
      image_(BuildStringImage(strings)) {
  Win32StandInRegisterResources(instance_, image_.data(), image_.size());
  moduleInstance = instance_;
}

TestStringTable::~TestStringTable() {
  moduleInstance = previousModuleInstance_;
  Win32StandInUnregisterResources(instance_);
}

#endif  // _WIN32

}  // namespace spine_test
