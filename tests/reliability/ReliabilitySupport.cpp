/*
 * Wrapped malloc and free record blocks of the watched size in a fixed table, which Watch resets
 * and Live counts. The fixture runs one fault-free export to capture the reference text, deletes
 * that output, and gives the test a new host. MakeHost has to run while the old host still exists,
 * because it reaches a handle-less host's leftover state through that host's data word. TearDown
 * therefore calls it once more before it drops the host and compares the global block count with
 * the one taken in SetUp.
 */
#include "ReliabilitySupport.h"

#include <atomic>
#include <mutex>

#include "host/HandleService.h"

namespace fs = std::filesystem;

// ---- The heap watch: the linker sends the static code's malloc and free here ----

namespace {

std::atomic<size_t> watchedSize{0};
std::atomic<int> failAtCount{0};
std::atomic<int> allocations{0};

// Blocks live beyond these 256 slots go unrecorded; a three-band export with one line buffer per
// band stays far below that.
constexpr int kTracked = 256;
void* tracked[kTracked];
std::mutex trackedMutex;

}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* block);

// Counting starts at 1, so a failAt of 0 never matches. With Watch(22, 2) the second 22-byte
// request returns null but is still counted, and the third succeeds.
extern "C" void* __wrap_malloc(size_t size) {
  if (size == 0 || size != watchedSize.load()) return __real_malloc(size);
  const int count = ++allocations;
  if (count == failAtCount.load()) return nullptr;
  void* block = __real_malloc(size);
  if (block != nullptr) {
    std::lock_guard<std::mutex> guard(trackedMutex);
    for (void*& slot : tracked)
      if (slot == nullptr) {
        slot = block;
        break;
      }
  }
  return block;
}

extern "C" void __wrap_free(void* block) {
  if (block != nullptr && watchedSize.load() != 0) {
    std::lock_guard<std::mutex> guard(trackedMutex);
    for (void*& slot : tracked)
      if (slot == block) slot = nullptr;
  }
  // The slot is cleared before this call: once the block is freed, another thread could get the
  // same address and record it, and a later clearing would erase that new entry.
  __real_free(block);
}

namespace reliability {

void HeapWatch::Watch(size_t size, int failAt) {
  std::lock_guard<std::mutex> guard(trackedMutex);
  for (void*& slot : tracked) slot = nullptr;
  allocations = 0;
  failAtCount = failAt;
  watchedSize = size;
}

int HeapWatch::Allocations() { return allocations.load(); }

int HeapWatch::Live() {
  std::lock_guard<std::mutex> guard(trackedMutex);
  int live = 0;
  for (void* slot : tracked) live += slot != nullptr;
  return live;
}

// ---- Samples ---------------------------------------------------------------------------

std::vector<uint8_t> PatternSamples(int32_t rows, int32_t columns, int32_t planes) {
  std::vector<uint8_t> samples(size_t(rows) * size_t(columns) * size_t(planes));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 37 + i / 11);
  return samples;
}

// ---- The fixture -------------------------------------------------------------------------

void ExportFixture::SetUp() {
  Win32StandInFaultHooks() = {};
  HeapWatch::Watch(0);
  ui = &gmhost::UiScript::Install();
  ui->Reset();
  globalBlocksAtStart = Win32StandInLiveGlobalBlocks();
  // The reference text: a fault-free export in a host of its own.
  MakeHost();
  EXPECT_EQ(host->RunExport(), noErr) << host->LastError();
  expectedText = ReadFileBytes(OutputPath()).value_or("");
  // 6 rows of 22 bytes make 132. This also stops the empty fallback text from becoming the
  // reference.
  ASSERT_EQ(expectedText.size(), size_t(geometry::kRows) * geometry::kLineBuffer);
  fs::remove(OutputPath());
  MakeHost();
}

void ExportFixture::MakeHost(bool handleSuite, PluginMainProc entry) {
  if (host && !host->Handles().present) {
    // A host without a handle suite cannot free the module's local handles;
    // the test does, so that each test starts from none.
    if (ExportState* state = State()) {
      // The path handle goes first, as its pointer is stored in the state block that the next line
      // frees.
      if (state->recordedPath != nullptr) HostDisposeHandle(nullptr, state->recordedPath);
      HostDisposeHandle(nullptr, reinterpret_cast<Handle>(host->DataWord()));
    }
  }
  host = std::make_unique<gmhost::Host>(entry);
  host->Handles().present = handleSuite;
  host->Descriptors().present = handleSuite;
  host->SetDocument(
      plugInModeRGBColor,
      std::make_shared<gmhost::MemoryImage>(geometry::kRows, geometry::kColumns, geometry::kPlanes,
                                            PatternSamples(geometry::kRows, geometry::kColumns, geometry::kPlanes)),
      scratch.Folder() + "photo.psd");
  // 2 * 7 * 3 = 42 bytes, so the 6 rows take three bands.
  host->SetMaxData(geometry::kRowsPerBand * geometry::kColumns * geometry::kPlanes);
  host->SetPlayback(nullptr, plugInDialogDontDisplay);
}

void ExportFixture::TearDown() {
  MakeHost();  // frees a handle-less host's local handles
  host.reset();
  Win32StandInFaultHooks() = {};
  HeapWatch::Watch(0);
  ui->Reset();
  EXPECT_EQ(Win32StandInLiveGlobalBlocks(), globalBlocksAtStart);
}

ExportState* ExportFixture::State() const {
  const intptr_t word = host->DataWord();
  // The data word holds a Handle, so one dereference gives the state's address without a lock.
  return word == 0 ? nullptr : reinterpret_cast<ExportState*>(*reinterpret_cast<Handle>(word));
}

size_t ExportFixture::HandlesTheModuleMayHold() const {
  size_t held = 0;
  if (host->DataWord() != 0) ++held;
  if (ExportState* state = State(); state != nullptr && state->recordedPath != nullptr) ++held;
  if (host->DescriptorParameters().descriptor != nullptr) ++held;
  return held;
}

}  // namespace reliability
