// The fault matrix: a three-band export in which each allocation, each host
// callback and each write fails in turn. Every case must end with the code
// the module documents (callbacks whose results it ignores leave 0), keep the
// text of the export before it byte for byte when the code is not 0, with no
// other file beside it, leak no host handle, local block or heap block, and
// leave the ExportState fit for the next export, which must replace the old
// text with the whole new one.
#include <functional>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "host/HandleService.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// ---- Descriptor callbacks that fail for lack of memory -----------------------------
//
// The host library has no switch for these, so the entry the host calls is
// wrapped: it patches the suites the host filled for this call, then calls
// the module.

struct DescriptorFaults {
  bool getAliasFails = false;    // no memory for the alias handle
  bool putAliasFails = false;    // the key is not stored
  bool closeWriteFails = false;  // no memory for the new descriptor
} descriptorFaults;

GetAliasProc hostGetAlias = nullptr;
PutAliasProc hostPutAlias = nullptr;
CloseWriteDescriptorProc hostCloseWrite = nullptr;
DisposePIHandleProc hostDispose = nullptr;

OSErr GM_CDECL GetAliasWithoutMemory(PIReadDescriptor, Handle* out) {
  *out = nullptr;
  return memFullErr;
}

OSErr GM_CDECL PutAliasWithoutMemory(PIWriteDescriptor, DescriptorKeyID, Handle) { return memFullErr; }

OSErr GM_CDECL CloseWriteWithoutMemory(PIWriteDescriptor token, PIDescriptorHandle* out) {
  // The token is closed as always; the descriptor it would give is lost.
  PIDescriptorHandle made = nullptr;
  hostCloseWrite(token, &made);
  if (made != nullptr) hostDispose(made);
  *out = nullptr;
  return memFullErr;
}

void GM_CDECL PluginMainWithDescriptorFaults(int16_t selector, void* record, intptr_t* data, int16_t* result) {
  if (selector != exportSelectorAbout) {
    auto* exportRecord = static_cast<ExportRecord*>(record);
    PIDescriptorParameters* params = exportRecord->descriptorParameters;
    if (params != nullptr && params->readDescriptorProcs != nullptr && params->writeDescriptorProcs != nullptr &&
        exportRecord->handleProcs != nullptr) {
      hostGetAlias = params->readDescriptorProcs->getAliasProc;
      hostPutAlias = params->writeDescriptorProcs->putAliasProc;
      hostCloseWrite = params->writeDescriptorProcs->closeWriteDescriptorProc;
      hostDispose = exportRecord->handleProcs->disposeProc;
      if (descriptorFaults.getAliasFails) params->readDescriptorProcs->getAliasProc = GetAliasWithoutMemory;
      if (descriptorFaults.putAliasFails) params->writeDescriptorProcs->putAliasProc = PutAliasWithoutMemory;
      if (descriptorFaults.closeWriteFails)
        params->writeDescriptorProcs->closeWriteDescriptorProc = CloseWriteWithoutMemory;
    }
  }
  PluginMain(selector, record, data, result);
}

// ---- The cases ---------------------------------------------------------------------------

// What stands at the output path after the faulty export.
enum class FileAfter {
  Whole,  // the export's complete text
  Old,    // the file that was there before, untouched
};

using Arm = std::function<void(gmhost::Host& host, const gmhost::Descriptor& recorded)>;

struct FaultCase {
  std::string name;
  Arm arm;  // runs after a fault-free warm-up export, unless freshState
  int16_t expectedCode;
  FileAfter file;
  bool pathRecorded;        // finish hands the host an 'In  ' path
  bool freshState = false;  // the fault must hit the state's creation: no warm-up
  bool handleSuite = true;  // false: local handles, no descriptors, the dialog keeps the name
};

std::string PrintName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

Win32StandInFaults& Win32Faults() { return Win32StandInFaultHooks(); }
void Replay(gmhost::Host& h, const gmhost::Descriptor& recorded) { h.SetPlayback(&recorded, plugInDialogDontDisplay); }

std::vector<FaultCase> AllocationCases() {
  std::vector<FaultCase> cases = {
      {"StateHandleNotMade", [](gmhost::Host& h, auto&) { h.Handles().failNewAt = 1; }, memFullErr, FileAfter::Old,
       false, true},
      {"StateHandleNotLocked", [](gmhost::Host& h, auto&) { h.Handles().failLockAt = 1; }, memFullErr, FileAfter::Old,
       false, true},
      {"StateHandleNotLockedAtStart",
       [](gmhost::Host& h, auto&) {
         h.ResetFaultCounters();
         h.Handles().failLockAt = 2;  // prepare's lock comes first
       },
       memFullErr, FileAfter::Old, false},
      {"RecordedPathHandleNotMade",
       [](gmhost::Host& h, auto&) {
         h.ResetFaultCounters();
         h.Handles().failNewAt = 1;
       },
       noErr, FileAfter::Whole, false},
      {"RecordedPathHandleNotLocked",
       [](gmhost::Host& h, auto&) {
         h.ResetFaultCounters();
         h.Handles().failLockAt = 3;  // prepare's and start's state locks come first
       },
       noErr, FileAfter::Whole, false},
      {"LocalStateMasterRecordNotAllocated", [](gmhost::Host&, auto&) { Win32Faults().failGlobalAllocAt = 1; },
       memFullErr, FileAfter::Old, false, true, false},
      {"LocalStateDataBlockNotAllocated", [](gmhost::Host&, auto&) { Win32Faults().failGlobalAllocAt = 2; }, memFullErr,
       FileAfter::Old, false, true, false},
      {"LocalStateMasterRecordNotLocked", [](gmhost::Host&, auto&) { Win32Faults().failGlobalLockAt = 1; }, memFullErr,
       FileAfter::Old, false, true, false},
      {"LocalStateDataBlockNotLocked", [](gmhost::Host&, auto&) { Win32Faults().failGlobalLockAt = 2; }, memFullErr,
       FileAfter::Old, false, true, false},
      {"LocalRecordedPathMasterRecordNotAllocated", [](gmhost::Host&, auto&) { Win32Faults().failGlobalAllocAt = 1; },
       noErr, FileAfter::Whole, false, false, false},
      {"LocalRecordedPathDataBlockNotAllocated", [](gmhost::Host&, auto&) { Win32Faults().failGlobalAllocAt = 2; },
       noErr, FileAfter::Whole, false, false, false},
      {"AliasHandleNotMadeOnReplay",
       [](gmhost::Host& h, const gmhost::Descriptor& recorded) {
         Replay(h, recorded);
         descriptorFaults.getAliasFails = true;  // so the path comes from the document
       },
       noErr, FileAfter::Whole, true},
      {"DescriptorNotMadeAtFinish", [](gmhost::Host&, auto&) { descriptorFaults.closeWriteFails = true; }, noErr,
       FileAfter::Whole, false},
  };
  for (int band = 1; band <= geometry::kBands; ++band)
    cases.push_back({"LineBufferNotAllocatedAtBand" + std::to_string(band),
                     [band](gmhost::Host&, auto&) { HeapWatch::Watch(geometry::kLineBuffer, band); }, memFullErr,
                     FileAfter::Old, true});
  return cases;
}

std::vector<FaultCase> CallbackCases() {
  std::vector<FaultCase> cases;
  // abortProc is asked once before each band and once after each row.
  for (int question = 1; question <= geometry::kRows + geometry::kBands; ++question)
    cases.push_back({"AbortAtQuestion" + std::to_string(question),
                     [question](gmhost::Host& h, auto&) { h.AbortAt(question); }, userCanceledErr, FileAfter::Old,
                     true});
  for (int band = 1; band <= geometry::kBands; ++band)
    cases.push_back({"AdvanceStateFailsAtBand" + std::to_string(band),
                     [band](gmhost::Host& h, auto&) {
                       h.ResetFaultCounters();
                       h.Bands().failAdvanceAtBand = band;
                       h.Bands().failAdvanceCode = gmhost::kIoErr;
                     },
                     gmhost::kIoErr, FileAfter::Old, true});
  cases.push_back({"AdvanceStateMissing", [](gmhost::Host& h, auto&) { h.Bands().advanceStatePresent = false; },
                   userCanceledErr, FileAfter::Old, true});
  cases.push_back({"CloseReadDescriptorFails",
                   [](gmhost::Host& h, const gmhost::Descriptor& recorded) {
                     Replay(h, recorded);
                     h.Descriptors().closeReadResult = -1;
                   },
                   -1, FileAfter::Old, true});
  cases.push_back({"CloseReadDescriptorMissingKey",
                   [](gmhost::Host& h, const gmhost::Descriptor& recorded) {
                     Replay(h, recorded);
                     h.Descriptors().closeReadResult = errMissingParameter;
                   },
                   noErr, FileAfter::Whole, true});
  cases.push_back({"OpenReadDescriptorFails",
                   [](gmhost::Host& h, const gmhost::Descriptor& recorded) {
                     Replay(h, recorded);
                     h.Descriptors().failOpenRead = true;
                   },
                   noErr, FileAfter::Whole, true});
  cases.push_back({"OpenWriteDescriptorFails", [](gmhost::Host& h, auto&) { h.Descriptors().failOpenWrite = true; },
                   noErr, FileAfter::Whole, false});
  cases.push_back({"PutAliasFails", [](gmhost::Host&, auto&) { descriptorFaults.putAliasFails = true; }, noErr,
                   FileAfter::Whole, false});
  return cases;
}

std::vector<FaultCase> WriteCases() {
  std::vector<FaultCase> cases;
  for (int row = 1; row <= geometry::kRows; ++row) {
    cases.push_back({"WriteFailsAtRow" + std::to_string(row),
                     [row](gmhost::Host&, auto&) { Win32Faults().failWriteAt = row; }, writErr, FileAfter::Old, true});
    cases.push_back({"WriteComesUpShortAtRow" + std::to_string(row),
                     [row](gmhost::Host&, auto&) { Win32Faults().shortWriteAt = row; }, writErr, FileAfter::Old, true});
  }
  cases.push_back(
      {"CloseFails", [](gmhost::Host&, auto&) { Win32Faults().failCloseAt = 1; }, writErr, FileAfter::Old, true});
  // The file calls in order: the check that the target can be replaced, the
  // temporary file's creation, and the replace at the end.
  cases.push_back(
      {"TargetCheckFails", [](gmhost::Host&, auto&) { Win32Faults().failOpenAt = 1; }, openErr, FileAfter::Old, false});
  cases.push_back({"TemporaryFileNotCreated", [](gmhost::Host&, auto&) { Win32Faults().failOpenAt = 2; }, openErr,
                   FileAfter::Old, false});
  cases.push_back(
      {"ReplaceFails", [](gmhost::Host&, auto&) { Win32Faults().failOpenAt = 3; }, openErr, FileAfter::Old, true});
  return cases;
}

bool HasPath(const gmhost::Host& host) {
  if (!host.HasRecordedDescriptor()) return false;
  return host.RecordedDescriptor().Find(FourCC('I', 'n', ' ', ' ')) != nullptr;
}

void ClearAllFaults(gmhost::Host& host) {
  Win32StandInFaultHooks() = {};
  HeapWatch::Watch(geometry::kLineBuffer);
  descriptorFaults = {};
  host.Handles().failNewAt = 0;
  host.Handles().failLockAt = 0;
  host.Bands() = gmhost::BandConfig{};
  host.Descriptors().closeReadResult.reset();
  host.Descriptors().failOpenRead = false;
  host.Descriptors().failOpenWrite = false;
  host.AbortAt(0);
}

class FaultMatrix : public ExportFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Leaks: host handles beyond what the module may hold, local blocks beyond
  // its state and recorded path, line buffers not freed, tokens left open.
  void ExpectNothingLeaked(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(host->LiveDescriptorTokens(), 0u);
    EXPECT_EQ(HeapWatch::Live(), 0) << "line buffers not freed";
    if (GetParam().handleSuite) {
      EXPECT_EQ(host->LiveHandles(), HandlesTheModuleMayHold());
      EXPECT_EQ(Win32StandInLiveGlobalBlocks(), globalBlocksAtStart);
    } else {
      size_t blocks = 0;
      if (ExportState* state = State()) blocks = 2 + (state->recordedPath != nullptr ? 2 : 0);
      EXPECT_EQ(Win32StandInLiveGlobalBlocks(), globalBlocksAtStart + blocks);
    }
  }
};

TEST_P(FaultMatrix, EndsWithItsCodeLeavesNoFileOrLeakAndTheNextExportWorks) {
  const FaultCase& c = GetParam();
  descriptorFaults = {};
  MakeHost(c.handleSuite, &PluginMainWithDescriptorFaults);
  if (!c.handleSuite)
    for (int i = 0; i < 3; ++i) ui->answers.push_back(gmhost::SaveDialogAnswer::Keep());

  gmhost::Descriptor recorded;
  if (!c.freshState) {
    ASSERT_EQ(host->RunExport(), noErr) << host->LastError();
    if (c.handleSuite) {
      ASSERT_TRUE(HasPath(*host));
      recorded = host->RecordedDescriptor();
    }
    host->SetPlayback(nullptr, plugInDialogDontDisplay);
  }
  WriteFileBytes(OutputPath(), "old");
  const auto filesBefore = FolderContents(scratch.Path());
  const intptr_t stateBefore = host->DataWord();

  HeapWatch::Watch(geometry::kLineBuffer);
  c.arm(*host, recorded);
  const int16_t code = host->RunExport();

  EXPECT_EQ(code, c.expectedCode) << host->LastError();
  auto filesExpected = filesBefore;
  if (c.file == FileAfter::Whole) filesExpected[OutputPath()] = ExpectedText();
  EXPECT_EQ(FolderContents(scratch.Path()), filesExpected)
      << (c.file == FileAfter::Whole ? "the new text alone" : "the old text whole, alone");
  if (c.handleSuite) {
    EXPECT_EQ(HasPath(*host), c.pathRecorded);
  }
  // dirty says "saved" only after a complete export.
  EXPECT_EQ(host->Record().dirty, code == noErr ? FALSE : TRUE);
  EXPECT_EQ(host->LastError(), "");
  if (!c.freshState) {
    EXPECT_EQ(host->DataWord(), stateBefore) << "the state was replaced";
  }
  ExpectNothingLeaked("after the faulty export");

  // The same ExportState, without faults, replaces what is there with the
  // whole text, and leaves nothing beside it.
  ClearAllFaults(*host);
  host->SetPlayback(nullptr, plugInDialogDontDisplay);
  EXPECT_EQ(host->RunExport(), noErr) << host->LastError();
  auto filesAfter = filesBefore;
  filesAfter[OutputPath()] = ExpectedText();
  EXPECT_EQ(FolderContents(scratch.Path()), filesAfter);
  if (c.handleSuite) {
    EXPECT_TRUE(HasPath(*host));
  }
  ExpectNothingLeaked("after the next export");
}

INSTANTIATE_TEST_SUITE_P(Allocations, FaultMatrix, ::testing::ValuesIn(AllocationCases()), PrintName);
INSTANTIATE_TEST_SUITE_P(HostCallbacks, FaultMatrix, ::testing::ValuesIn(CallbackCases()), PrintName);
INSTANTIATE_TEST_SUITE_P(Writes, FaultMatrix, ::testing::ValuesIn(WriteCases()), PrintName);

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

// The matrix relies on seeing the line buffer among the module's mallocs.
TEST_F(ExportFixture, HeapWatchSeesOneLineBufferPerBand) {
  HeapWatch::Watch(geometry::kLineBuffer);
  ASSERT_EQ(host->RunExport(), noErr);
  EXPECT_EQ(HeapWatch::Allocations(), geometry::kBands);
  EXPECT_EQ(HeapWatch::Live(), 0);
}

}  // namespace
}  // namespace reliability
