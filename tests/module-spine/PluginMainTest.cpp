/*
 * Drives PluginMain as a host would, with a selector, a record, a data word and a result word, and
 * checks what each holds afterwards. The first export call stores a state handle in the data word,
 * later calls lock and unlock that same handle, and the fixture disposes it at the end. Handles
 * are local unless a test installs the fake suite. Further tests cover the state reset, the
 * first-error rule, the about box, which must leave the data word alone, and the DLL entry.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "SpineFixtures.h"
#include "host/HandleService.h"
#include "plugin/Handlers.h"

namespace {

using spine_test::FakeHandleSuite;
using spine_test::MessageBoxCapture;
using spine_test::TestStringTable;

// One host's records and words, with or without a handle suite. The module
// never disposes its state, so the fixture does, through the same kind of
// implementation that made it.
class PluginMainTest : public testing::Test {
 protected:
  void SetUp() override {
    Win32StandInFaultHooks() = Win32StandInFaults{};
    record = std::make_unique<ExportRecord>();
    // Zeroing leaves handleProcs null, so the module uses local handles until UseHostSuite is
    // called.
    std::memset(record.get(), 0, sizeof(ExportRecord));
    record->imageMode = plugInModeGrayScale;
    // 1 << 20 is 1048576, above the 524288 that Prepare allows, so an unchanged value later shows
    // that the Prepare handler did not run.
    record->maxData = 1 << 20;
  }
  void TearDown() override {
    // Done here while the record and the suite still exist. A word of 0 means that no state was
    // made or that it was already given up.
    if (dataWord != 0) HostDisposeHandle(record->handleProcs, reinterpret_cast<Handle>(dataWord));
    Win32StandInFaultHooks() = Win32StandInFaults{};
  }

  // Call this before the first PluginMain call. A state made with local handles would otherwise be
  // locked and disposed through the host's suite.
  void UseHostSuite() {
    suite = std::make_unique<FakeHandleSuite>();
    record->handleProcs = &suite->procs;
  }

  // The initial result lets a test tell a word that was cleared or set from one that was not
  // written.
  int16_t Call(int16_t selector, int16_t initialResult = 0) {
    result = initialResult;
    PluginMain(selector, record.get(), &dataWord, &result);
    return result;
  }

  // The state as the next call will find it (reached through the master pointer).
  ExportState& State() { return *reinterpret_cast<ExportState*>(*reinterpret_cast<Handle>(dataWord)); }

  std::unique_ptr<FakeHandleSuite> suite;
  std::unique_ptr<ExportRecord> record;
  // The state handle stored as an integer; 0 tells PluginMain to create a state.
  intptr_t dataWord = 0;
  int16_t result = 0;
};

// ---- The state in the data word ---------------------------------------------------------

class StatePersistence : public PluginMainTest, public testing::WithParamInterface<bool> {};

TEST_P(StatePersistence, StateIsCreatedOnceAndSurvivesBetweenCalls) {
  if (GetParam()) UseHostSuite();
  EXPECT_EQ(Call(exportSelectorPrepare, 99), 0);  // the result word is cleared
  ASSERT_NE(dataWord, 0);
  if (suite) {
    EXPECT_TRUE(suite->Owns(reinterpret_cast<Handle>(dataWord)));
  }

  ExportState& created = State();
  EXPECT_EQ(created.askUser, TRUE);
  EXPECT_EQ(created.keptDefaultName, FALSE);
  EXPECT_EQ(created.outputFile, 0);
  EXPECT_EQ(created.recordedPath, nullptr);
  EXPECT_EQ(created.hostRecord, record.get());

  // These three values differ from the fresh ones checked above, so a state that was created again
  // or reset between calls would be noticed.
  created.keptDefaultName = TRUE;
  created.outputFile = 42;
  created.askUser = FALSE;
  const intptr_t firstWord = dataWord;
  EXPECT_EQ(Call(exportSelectorFinish, -5), 0);
  EXPECT_EQ(Call(exportSelectorPrepare), 0);
  EXPECT_EQ(dataWord, firstWord);
  EXPECT_EQ(State().keptDefaultName, TRUE);
  EXPECT_EQ(State().outputFile, 42);
  EXPECT_EQ(State().askUser, FALSE);
  if (suite) {
    // One creation stands against three locks, because the first call also locks the state it has
    // just made. The equal number of unlocks shows that no call leaves it locked.
    EXPECT_EQ(suite->newCalls, 1);
    EXPECT_EQ(suite->lockCalls, 3);
    EXPECT_EQ(suite->unlockCalls, 3);
    EXPECT_EQ(suite->lockMoveHigh, (std::vector<Boolean>{TRUE, TRUE, TRUE}));
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, StatePersistence, testing::Bool(), [](const testing::TestParamInfo<bool>& p) {
  return std::string(p.param ? "HostHandles" : "LocalHandles");
});

TEST_F(PluginMainTest, FailedLockOfNewStateDisposesItAndNextCallStartsAfresh) {
  UseHostSuite();
  suite->failLockAt = 1;
  EXPECT_EQ(Call(exportSelectorPrepare), memFullErr);
  // The word must go back to 0 with the disposal. If it kept the old handle, the next call would
  // lock a disposed handle and TearDown would dispose it again.
  EXPECT_EQ(dataWord, 0);
  EXPECT_EQ(suite->LiveHandles(), 0u);
  EXPECT_EQ(suite->unlockCalls, 0);
  EXPECT_EQ(record->maxData, 1 << 20);  // no handler ran

  // The fault names the first lock only, so this call succeeds without clearing the setting. It
  // has to create a second state, hence two creations but one live handle.
  EXPECT_EQ(Call(exportSelectorPrepare), 0);
  EXPECT_NE(dataWord, 0);
  EXPECT_EQ(suite->newCalls, 2);
  EXPECT_EQ(suite->LiveHandles(), 1u);
}

TEST_F(PluginMainTest, FailedLockOfExistingStateKeepsItAndUnlocksNothing) {
  UseHostSuite();
  ASSERT_EQ(Call(exportSelectorPrepare), 0);
  const intptr_t word = dataWord;
  // The successful Prepare above used lock 1, so the fault meets the next call.
  suite->failLockAt = 2;
  EXPECT_EQ(Call(exportSelectorPrepare), memFullErr);
  EXPECT_EQ(dataWord, word);
  // The single unlock belongs to the first call. An unlock after the failed lock would make it 2
  // and leave locks and unlocks out of balance.
  EXPECT_EQ(suite->unlockCalls, 1);
  EXPECT_EQ(suite->LiveHandles(), 1u);
}

TEST_F(PluginMainTest, NoLocalMemoryGivesMemFullAndNextCallStartsAfresh) {
  GLYPHMILL_SKIP_ON_WINDOWS("the fault comes from the Win32 stand-in's hooks");
  const size_t blocksBefore = Win32StandInLiveGlobalBlocks();
  Win32StandInFaultHooks().failGlobalLockAt = 2;  // the state's data block
  EXPECT_EQ(Call(exportSelectorFinish), memFullErr);
  EXPECT_EQ(dataWord, 0);
  EXPECT_EQ(Win32StandInLiveGlobalBlocks(), blocksBefore);
  // The second lock has already happened, so the fault is spent and the state can now be created.
  EXPECT_EQ(Call(exportSelectorFinish), 0);
  EXPECT_NE(dataWord, 0);
}

// ---- Selectors ------------------------------------------------------------------------------

TEST_F(PluginMainTest, UnknownSelectorsAreRefusedWithStateCreatedAndUnlocked) {
  UseHostSuite();
  for (int16_t selector : {int16_t(5), int16_t(-1), int16_t(INT16_MAX)}) {
    EXPECT_EQ(Call(selector), exportBadParameters) << selector;
    EXPECT_NE(dataWord, 0);
  }
  // The state is created before the selector is judged, and a refusal still passes through the
  // unlock. Three bad selectors therefore share one state and give three locks and three unlocks.
  EXPECT_EQ(suite->newCalls, 1);
  EXPECT_EQ(suite->lockCalls, 3);
  EXPECT_EQ(suite->unlockCalls, 3);
}

TEST_F(PluginMainTest, ContinueAsFirstCallEmptiesTheRectAndStops) {
  UseHostSuite();
  // Four different non-zero values, so each field must really be cleared to pass. An empty
  // rectangle tells the host that no more image data is wanted.
  record->theRect = Rect{1, 2, 3, 4};
  EXPECT_EQ(Call(exportSelectorContinue), userCanceledErr);
  EXPECT_EQ(record->theRect.top, 0);
  EXPECT_EQ(record->theRect.left, 0);
  EXPECT_EQ(record->theRect.bottom, 0);
  EXPECT_EQ(record->theRect.right, 0);
  EXPECT_NE(dataWord, 0);
}

TEST_F(PluginMainTest, FinishAsFirstCallSucceedsWithNothingToHandOver) {
  UseHostSuite();
  EXPECT_EQ(Call(exportSelectorFinish, 12), 0);
  EXPECT_NE(dataWord, 0);
  EXPECT_EQ(suite->LiveHandles(), 1u);  // only the state
}

TEST_F(PluginMainTest, StartRefusesBitmapBeforeTouchingTheState) {
  GLYPHMILL_SKIP_ON_WINDOWS("the stand-in's UI provider captures the message box");
  MessageBoxCapture capture;
  UseHostSuite();
  ASSERT_EQ(Call(exportSelectorPrepare), 0);
  // A real handle, so that a reset of the state inside Start would dispose it and make the Owns
  // check below fail.
  Handle held = HostNewHandle(record->handleProcs, 4);
  State().askUser = FALSE;
  State().recordedPath = held;
  record->imageMode = plugInModeBitmap;
  EXPECT_EQ(Call(exportSelectorStart), exportBadMode);
  EXPECT_EQ(State().askUser, FALSE);
  EXPECT_EQ(State().recordedPath, held);
  EXPECT_TRUE(suite->Owns(held));
  EXPECT_TRUE(capture.boxes.empty());
  // TearDown disposes the state's handle but not the handles stored inside the state, so this one
  // is released here.
  HostDisposeHandle(record->handleProcs, held);
}

struct PrepareCase {
  int32_t maxData;
  int32_t expected;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << "maxData " << c.maxData; }

class PrepareCap : public PluginMainTest, public testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareCap, CapsTheBandBudgetAt512KiB) {
  record->maxData = GetParam().maxData;
  EXPECT_EQ(Call(exportSelectorPrepare), 0);
  EXPECT_EQ(record->maxData, GetParam().expected);
}

// 512 KiB is 524288, and only larger values are lowered, so 524289 becomes 524288 while 1000
// stays. The negative cases need a signed comparison: read as unsigned, INT32_MIN would be
// 2147483648 and would be capped.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareCap,
                         testing::Values(PrepareCase{524289, 524288}, PrepareCase{INT32_MAX, 524288},
                                         PrepareCase{524288, 524288}, PrepareCase{1000, 1000}, PrepareCase{0, 0},
                                         PrepareCase{-1, -1}, PrepareCase{INT32_MIN, INT32_MIN}));

// ---- State reset and the first-error rule -------------------------------------------------------

TEST_F(PluginMainTest, ResetReleasesRecordedPathAndKeepsTheRest) {
  UseHostSuite();
  ASSERT_EQ(Call(exportSelectorPrepare), 0);
  ExportState& state = State();
  // ResetExportState receives nothing but the state, so this record is its way to the suite that
  // made recordedPath.
  state.hostRecord = record.get();
  state.askUser = FALSE;
  state.keptDefaultName = TRUE;
  state.outputFile = 7;
  state.recordedPath = HostNewHandle(record->handleProcs, 10);
  ResetExportState(&state);
  EXPECT_EQ(state.askUser, TRUE);
  EXPECT_EQ(state.recordedPath, nullptr);
  EXPECT_EQ(state.keptDefaultName, TRUE);
  EXPECT_EQ(state.outputFile, 7);
  EXPECT_EQ(suite->LiveHandles(), 1u);  // only the state
}

// The return value speaks about the new code, not about the word: word -128 with code 0 returns
// true and keeps -128. A code is stored only over 0, so word 0 with code -20 becomes -20, while
// word -128 with code -20 stays -128.
TEST(KeepFirstError, StoresOnlyTheFirstCode) {
  struct Case {
    int16_t word, code;
    bool returned;
    int16_t wordAfter;
  };
  for (const Case& c : {Case{0, 0, true, 0}, Case{0, -20, false, -20}, Case{-128, -20, false, -128},
                        Case{-128, 0, true, -128}, Case{-1715, -128, false, -1715}}) {
    int16_t word = c.word;
    EXPECT_EQ(KeepFirstError(&word, c.code), c.returned) << c.word << " " << c.code;
    EXPECT_EQ(word, c.wordAfter) << c.word << " " << c.code;
  }
}

// ---- About box and DLL entry ------------------------------------------------------------------------

class AboutBoxTest : public PluginMainTest {
 protected:
  AboutRecord about{};
  PlatformData platform{};
  // This override replaces the base SetUp, so it has to call it; otherwise the faults would not be
  // cleared and no record would exist.
  void SetUp() override {
    PluginMainTest::SetUp();
    platform.hwnd = 0x1234;
    about.platformData = &platform;
  }
  // The about selector comes with an AboutRecord where the others bring an ExportRecord.
  // PluginMain must therefore look at the selector before it reads any field through the record
  // pointer.
  int16_t CallAbout(int16_t initialResult) {
    result = initialResult;
    PluginMain(exportSelectorAbout, &about, &dataWord, &result);
    return result;
  }
};

TEST_F(AboutBoxTest, ShowsTextWithEmptyTitleOwnedByHostWindow) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  TestStringTable strings({{16000, "Glyphmill writes images as text."}});
  UseHostSuite();
  EXPECT_EQ(CallAbout(321), 321);  // the result word is not written
  EXPECT_EQ(dataWord, 0);
  // The counters only go up from 0, so a sum of 0 means that none of the three was called.
  EXPECT_EQ(suite->newCalls + suite->lockCalls + suite->unlockCalls, 0);
  ASSERT_EQ(capture.boxes.size(), 1u);
  const spine_test::ShownBox& box = capture.boxes[0];
  EXPECT_EQ(box.text, "Glyphmill writes images as text.");
  // The caption must be an empty string and not null, because MessageBoxA would show its default
  // title for null.
  EXPECT_FALSE(box.captionNull);
  EXPECT_EQ(box.caption, "");
  EXPECT_EQ(box.owner, reinterpret_cast<HWND>(intptr_t(0x1234)));
  // 0x40 is MB_ICONINFORMATION with the plain OK button, unlike the 0x30 of the warnings.
  EXPECT_EQ(box.style, 0x40u);
}

TEST_F(AboutBoxTest, LongStringsAreCutToTheirBuffers) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  // String 16000 is the text and 16001 the title. They have separate limits: 300 characters are
  // cut to 254 and 80 to 59.
  TestStringTable strings({{16000, std::string(300, 't')}, {16001, std::string(80, 'c')}});
  CallAbout(0);
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_EQ(capture.boxes[0].text, std::string(254, 't'));
  EXPECT_EQ(capture.boxes[0].caption, std::string(59, 'c'));
}

TEST_F(AboutBoxTest, MissingStringsGiveEmptyTexts) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  // The table holds another string, so the two lookups fail for their own numbers and not because
  // there are no strings at all.
  TestStringTable strings({{16992, "unrelated"}});
  CallAbout(0);
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_EQ(capture.boxes[0].text, "");
  EXPECT_EQ(capture.boxes[0].caption, "");
}

TEST(GlyphmillDllMain, RemembersTheInstanceOnProcessAttachOnly) {
  // The instance is a global shared with other tests, so it is put back at the end. The checks in
  // between are EXPECTs, which do not leave the test early, so the last line is reached even after
  // a failure.
  const HINSTANCE saved = moduleInstance;
  const auto first = reinterpret_cast<HINSTANCE>(uintptr_t(0x10000));
  const auto other = reinterpret_cast<HINSTANCE>(uintptr_t(0x20000));
  EXPECT_EQ(GlyphmillDllMain(first, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(moduleInstance, first);
  // A different handle is passed for the other reasons, so any overwrite would show. Process
  // detach must not clear the stored value either.
  for (DWORD reason : {DWORD(DLL_THREAD_ATTACH), DWORD(DLL_THREAD_DETACH), DWORD(DLL_PROCESS_DETACH)}) {
    EXPECT_EQ(GlyphmillDllMain(other, reason, nullptr), TRUE);
    EXPECT_EQ(moduleInstance, first);
  }
  moduleInstance = saved;
}

}  // namespace
