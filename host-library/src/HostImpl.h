// The host library's inner state, shared by its source files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gmhost/Host.h"

namespace gmhost {

// A block of the host's memory. The handle the module sees is &masterPointer.
struct HandleEntry {
  Ptr masterPointer = nullptr;
  int32_t size = 0;
  int64_t serial = 0;
  int lockCount = 0;
  bool isDescriptor = false;
};

struct ReadToken {
  int64_t serial = 0;
  Descriptor descriptor;
  bool filtered = false;                // a key array was given
  std::vector<DescriptorKeyID> wanted;  // the array's keys, without the closing 0
  DescriptorKeyID* keyArray = nullptr;  // the module's array, for markFoundKeys
  size_t next = 0;                      // the next item getKeyProc looks at
  std::optional<size_t> current;        // the item getKeyProc returned last
};

struct WriteToken {
  int64_t serial = 0;
  Descriptor descriptor;
};

struct Host::Impl {
  Host* owner = nullptr;
  PluginMainProc moduleEntry = nullptr;

  HandleSuiteConfig handleConfig;
  DescriptorSuiteConfig descriptorConfig;
  BandConfig bandConfig;

  ExportRecord record{};
  AboutRecord about{};
  PlatformData platform{};
  HandleProcs handleProcs{};
  ReadDescriptorProcs readProcs{};
  WriteDescriptorProcs writeProcs{};
  PIDescriptorParameters descriptorParameters{};
  intptr_t dataWord = 0;

  // The document.
  int16_t imageMode = plugInModeGrayScale;
  std::shared_ptr<ImageSource> image;
  std::string documentName;
  int32_t maxData = 16 * 1024 * 1024;
  uint8_t luts[3][256] = {};

  // Scripted answers and fault counters.
  int abortAt = 0;
  int abortQuestions = 0;
  int newCalls = 0;
  int lockCalls = 0;
  int advanceCalls = 0;
  int32_t bandsServed = 0;

  // The band delivered last; released at the next request and after each call.
  std::unique_ptr<uint8_t[]> band;
  std::vector<uint8_t> rowScratch;

  std::vector<CallRecord> log;
  bool logging = true;
  std::string lastError;

  std::unordered_map<Handle, std::unique_ptr<HandleEntry>> handles;
  int64_t nextHandleSerial = 1;
  std::unordered_map<void*, std::unique_ptr<ReadToken>> readTokens;
  std::unordered_map<void*, std::unique_ptr<WriteToken>> writeTokens;
  int64_t nextTokenSerial = 1;

  std::optional<Descriptor> recorded;

  void Note(const char* name, std::vector<int64_t> args, int64_t result = 0);

  // Host memory. MakeHandle fills new blocks with 0xA5: the host promises no
  // zero fill, and modules that expect one show it.
  Handle MakeHandle(int32_t size, bool isDescriptor);
  Handle MakeHandle(const std::vector<uint8_t>& bytes, bool isDescriptor);
  HandleEntry* Find(Handle h) const;
  int64_t SerialOf(Handle h) const;  // 0 null, -1 unknown
  void Free(Handle h);
  OSErr Resize(HandleEntry& entry, int32_t size);

  // Per-call setup and cleanup.
  void ApplyConfig();
  void ReleaseBand();
  OSErr ServeBand();
};

// The host of the PluginMain call running on this thread, or null.
Host::Impl* CurrentImpl();

// Callback tables, filled by their source files.
void FillHandleProcs(HandleProcs& procs);
void FillReadDescriptorProcs(ReadDescriptorProcs& procs);
void FillWriteDescriptorProcs(WriteDescriptorProcs& procs);
Boolean GM_CDECL HostAbortProc();
void GM_CDECL HostProgressProc(int32_t done, int32_t total);
OSErr GM_CDECL HostAdvanceState();

// Little-endian helpers for descriptor values.
void AppendLE32(std::vector<uint8_t>& out, uint32_t value);
uint32_t ReadLE32(const uint8_t* in);

}  // namespace gmhost
