// Small stand-ins for the host's side, for the spine's tests: a scripted
// handle suite, a captured message box and a private string table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/PIExport.h"
#include "tests/wine/PlatformFacilities.h"
#include "win32/Win32Api.h"

namespace spine_test {

// A version-1 handle suite of 10 callbacks. Handles are heap master pointers
// to heap blocks; every call is counted. One suite is current at a time
// (the callbacks get no context from the host's interface).
class FakeHandleSuite {
 public:
  FakeHandleSuite();
  ~FakeHandleSuite();
  FakeHandleSuite(const FakeHandleSuite&) = delete;
  FakeHandleSuite& operator=(const FakeHandleSuite&) = delete;

  HandleProcs procs{};
  int failLockAt = 0;  // the n-th lockProc call returns null (0: never)

  int newCalls = 0, disposeCalls = 0, sizeCalls = 0, lockCalls = 0, unlockCalls = 0;
  std::vector<Boolean> lockMoveHigh;  // moveHigh of every lockProc call
  size_t LiveHandles() const { return blocks_.size(); }
  bool Owns(Handle h) const { return blocks_.count(h) != 0; }

 private:
  static FakeHandleSuite* current_;
  std::map<Handle, std::unique_ptr<std::vector<char>>> blocks_;

  static Handle GM_CDECL New(int32_t size);
  static void GM_CDECL Dispose(Handle h);
  static int32_t GM_CDECL GetSize(Handle h);
  static OSErr GM_CDECL SetSize(Handle h, int32_t size);
  static Ptr GM_CDECL Lock(Handle h, Boolean moveHigh);
  static void GM_CDECL Unlock(Handle h);
};

// Every message box the module shows, answered with IDOK. Windows has no
// provider to capture them: there the capture stays empty and the tests that
// use it skip.
struct ShownBox {
  HWND owner;
  std::string text;
  bool captionNull;
  std::string caption;
  UINT style;
};

class MessageBoxCapture {
 public:
  MessageBoxCapture();
  ~MessageBoxCapture();
  MessageBoxCapture(const MessageBoxCapture&) = delete;
  MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;
  std::vector<ShownBox> boxes;

 private:
  struct Provider;
  std::unique_ptr<Provider> provider_;
};

// A string table registered for a made-up instance, which becomes
// moduleInstance for the fixture's life. On Windows nothing is registered
// (the tests that use it skip there).
class TestStringTable {
 public:
  explicit TestStringTable(const std::map<uint32_t, std::string>& strings);
  ~TestStringTable();
  TestStringTable(const TestStringTable&) = delete;
  TestStringTable& operator=(const TestStringTable&) = delete;
  HINSTANCE Instance() const { return instance_; }

 private:
  HINSTANCE instance_;
  HINSTANCE previousModuleInstance_;
  std::vector<unsigned char> image_;
};

// The host's word for the capability warning, as the string table holds it.
inline const std::string kRequiresHostVersionText =
    "This plug-in requires Adobe Photoshop\xAE ^1 or later functionality.";

}  // namespace spine_test
