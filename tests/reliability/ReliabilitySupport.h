// Shared pieces of the reliability tests: a scratch folder, a module heap
// watch (the line buffer comes from malloc), and a fixture around one
// host that runs the module linked into the test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gmhost/Host.h"
#include "host/PIExport.h"
#include "host/ExportState.h"
#include "tests/support/TestFiles.h"
#include "win32/Win32StandIn.h"

namespace reliability {

using test_support::FolderContents;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder : public test_support::ScratchFolder {
 public:
  ScratchFolder() : test_support::ScratchFolder("glyphmill-reliability") {}
};

// The module's heap. The test links with malloc and free wrapped (see
// CMakeLists.txt); the watch sees allocations of one chosen size, can make
// the n-th of them fail, and counts those still live.
struct HeapWatch {
  static void Watch(size_t size, int failAt = 0);  // size 0: watch nothing
  static int Allocations();                        // of the watched size since Watch
  static int Live();                               // of the watched size, not yet freed
};

// Samples that differ between rows, columns and planes.
std::vector<uint8_t> PatternSamples(int32_t rows, int32_t columns, int32_t planes);

// The document of the export tests: 6 rows of 7 RGB columns in bands of 2 rows.
namespace geometry {
constexpr int32_t kRows = 6, kColumns = 7, kPlanes = 3, kRowsPerBand = 2;
constexpr int32_t kBands = kRows / kRowsPerBand;
// The line buffer: one character per sample and the line feed.
constexpr size_t kLineBuffer = size_t(kColumns) * kPlanes + 1;
}  // namespace geometry

// One host running the module, a scratch folder, the scripted UI
// and the Win32 stand-in's faults cleared around each test. The document is
// a three-band RGB image (6 rows of 7 columns, a budget of two rows a band)
// named photo.psd in the scratch folder, played back without dialog, so the
// output is photo.txt beside it.
class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new host, optionally without a handle suite (and then without
  // descriptor suites, as a host offers them only beside a handle suite).
  void MakeHost(bool handleSuite = true, PluginMainProc entry = &PluginMain);
  std::string OutputPath() const { return scratch.Folder() + "photo.txt"; }
  // What a fault-free export of the document writes.
  const std::string& ExpectedText() const { return expectedText; }
  ExportState* State() const;
  // Host handles the module may hold after a call: its state, its recorded
  // path and the descriptor it handed to the host.
  size_t HandlesTheModuleMayHold() const;

  ScratchFolder scratch;
  std::unique_ptr<gmhost::Host> host;
  gmhost::UiScript* ui = nullptr;
  std::string expectedText;
  size_t globalBlocksAtStart = 0;
};

}  // namespace reliability
